// The whole-frame length check of OBJECT_PATCH and OBJECT_DELTA, its sum taken in 64 bits.
#include <gtest/gtest.h>

#include <cstdint>

#include "ffi/store_fixture.h"
#include "lorq-core/bytes.h"
#include "lorq-ffi/object_delta_check.h"

namespace lorq::ffi::test {
namespace {

// A 40-byte record declaring `payload` and `metadata` bytes, followed by `trailing` bytes.
ByteVector delta_frame(std::uint32_t payload, std::uint32_t metadata, std::size_t trailing, std::uint32_t flags = 0) {
  ByteVector frame(40 + trailing, 0x11);
  store_le<std::uint32_t>(frame.data() + 28, payload);
  store_le<std::uint32_t>(frame.data() + 32, flags);
  store_le<std::uint32_t>(frame.data() + 36, metadata);
  return frame;
}

TEST(ObjectDeltaCheck, TheFrameMustHoldTheRecordItsMetadataAndItsPayloadExactly) {
  const lorq_status mismatch = make_status(4, 8, 0, 0);
  struct Case {
    const char* what;
    ByteVector frame;
    lorq_status expected;
  };
  const Case cases[] = {
      {"record alone", delta_frame(0, 0, 0), status_ok},
      {"metadata and payload", delta_frame(5, 3, 8), status_ok},
      {"one byte longer", delta_frame(5, 3, 9), mismatch},
      {"one byte shorter", delta_frame(5, 3, 7), mismatch},
      {"metadata only", delta_frame(0, 4, 4), status_ok},
      // The u32 sum of the two lengths would wrap to 7 here.
      {"declared lengths that wrap in 32 bits", delta_frame(0xFFFFFFFFu, 8, 7), mismatch},
      {"declared lengths that overflow 32 bits", delta_frame(0xFFFFFFFFu, 0xFFFFFFFFu, 6), mismatch},
      {"flags above the mask", delta_frame(0, 0, 0, 8), make_status(4, 4, 0, 0)},
      {"shorter than the record", ByteVector(39, 0), make_status(1, 0, 0, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(describe(check_object_delta_frame(c.frame)), describe(c.expected));
  }
}

}  // namespace
}  // namespace lorq::ffi::test
