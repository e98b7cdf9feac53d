// Every wire record in one table (support/record_samples.inc): patterned bytes decode and
// re-encode to the same bytes, and every truncated prefix fails with SourceTooShort.
#include "support/record_headers.h"
#include "support/record_table.h"

namespace {

using namespace lorq;

#define LORQ_RECORD_SAMPLE(Codec, ...) \
  TEST(RecordRoundTrip, Codec) { ::lorq::test::check_round_trip<Codec>(__VA_ARGS__); }
#include "support/record_samples.inc"
#undef LORQ_RECORD_SAMPLE

}  // namespace
