/*
 * Turns a C pointer and length into an owned copy that no longer depends on the caller's memory,
 * settling null before anything is read.
 */
#include "lorq-ffi/arguments.h"

#include "lorq-core/utf8.h"

namespace lorq::ffi {

StatusResult<std::string> copy_utf8_argument(const char* pointer, std::uint64_t length, std::uint32_t check) {
  if (pointer == nullptr) {
    if (length != 0) return unexpected(argument_status(check_bytes_null));
    return std::string();
  }
  const Bytes bytes(reinterpret_cast<const std::uint8_t*>(pointer), static_cast<std::size_t>(length));
  // Checked before copying, so refused text is never copied. A non-null pointer with length 0
  // passes and gives empty text.
  if (!is_valid_utf8(bytes)) return unexpected(argument_status(check));
  return std::string(pointer, static_cast<std::size_t>(length));
}

StatusResult<ByteVector> copy_bytes_argument(const std::uint8_t* pointer, std::uint64_t length) {
  if (pointer == nullptr) {
    if (length != 0) return unexpected(argument_status(check_bytes_null));
    return ByteVector();
  }
  return ByteVector(pointer, pointer + length);
}

}  // namespace lorq::ffi
