// Checks and copies of the C arguments of the transport exports.
#pragma once

#include <cstdint>
#include <string>

#include "lorq-core/bytes.h"
#include "lorq-ffi/status.h"

namespace lorq::ffi {

// A text argument: {null, 0} is the empty text, {null, n > 0} fails with
// argument_status(check_bytes_null), bytes that are not UTF-8 fail with argument_status(check).
StatusResult<std::string> copy_utf8_argument(const char* pointer, std::uint64_t length, std::uint32_t check);

// A byte argument: {null, 0} is empty, {null, n > 0} fails with argument_status(check_bytes_null).
StatusResult<ByteVector> copy_bytes_argument(const std::uint8_t* pointer, std::uint64_t length);

}  // namespace lorq::ffi
