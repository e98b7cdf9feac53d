// The codec and record-check exports of the C interface, called through their C signatures
// with host bytes: none may crash, a refusal leaves its output unwritten, and what parses writes
// back to the very bytes it came from. The first input byte picks the export.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lorq-core/bytes.h"
#include "lorq-ffi/object_delta_check.h"
#include "lorq/lorq.h"

namespace {

// Wraps the exports in small functions of one shared signature, held in a table that the entry
// point indexes with the first byte. Each wrapper cuts the remaining bytes into the arguments its
// call takes. Parse outputs start out as 0xAB bytes, so a write by a refused call shows. Refusals
// are normal outcomes, while a broken expectation prints its message and aborts, which the fuzzer
// reports as a crash. No state passes from one input to the next.
[[noreturn]] void mismatch(const char* what) {
  std::fprintf(stderr, "fuzz: %s\n", what);
  std::abort();
}

// All four fields must be zero; a zero code beside a nonzero detail counts as a refusal.
bool ok(const lorq_status& s) { return s.code == 0 && s.category == 0 && s.aux == 0 && s.detail == 0; }

// Empty input goes in as a null pointer with size 0, so the exports meet that case too.
lorq_bytes view(const std::uint8_t* data, std::size_t size) { return lorq_bytes{size == 0 ? nullptr : data, size}; }

template <class T>
T filled() {
  T value;
  std::memset(&value, 0xAB, sizeof value);
  return value;
}

// Compares raw bytes, so it needs no knowledge of the fields. A stray write of 0xAB itself would
// go unnoticed.
template <class T>
bool untouched(const T& value) {
  const T fresh = filled<T>();
  return std::memcmp(&value, &fresh, sizeof value) == 0;
}

// The C record from the input's first bytes, zero after its end.
template <class T>
T record_from(const std::uint8_t* data, std::size_t size) {
  T record;
  std::memset(&record, 0, sizeof record);
  std::memcpy(&record, data, size < sizeof record ? size : sizeof record);
  return record;
}

// Parses, writes the result back and compares it with the start of the input. Input beyond the
// descriptor's size is not compared.
void schema_parse(const std::uint8_t* data, std::size_t size) {
  auto out = filled<lorq_schema_descriptor>();
  const lorq_status status = lorq_schema_descriptor_parse(view(data, size), &out);
  if (!ok(status)) {
    if (!untouched(out)) mismatch("a refused schema descriptor parse wrote its output");
    return;
  }
  // Has to come before the memcmp below, which reads a full descriptor's bytes from data.
  if (size < sizeof out) mismatch("a short schema descriptor parsed");
  std::uint8_t written[sizeof out];
  if (!ok(lorq_schema_descriptor_write(out, lorq_mut_bytes{written, sizeof written})))
    mismatch("a parsed schema descriptor does not write");
  if (std::memcmp(written, data, sizeof written) != 0) mismatch("a written schema descriptor differs");
}

// The same sequence as schema_parse, including the size check ahead of the comparison.
void payload_parse(const std::uint8_t* data, std::size_t size) {
  auto out = filled<lorq_typed_payload_descriptor>();
  const lorq_status status = lorq_typed_payload_descriptor_parse(view(data, size), &out);
  if (!ok(status)) {
    if (!untouched(out)) mismatch("a refused typed payload parse wrote its output");
    return;
  }
  if (size < sizeof out) mismatch("a short typed payload descriptor parsed");
  std::uint8_t written[sizeof out];
  if (!ok(lorq_typed_payload_descriptor_write(out, lorq_mut_bytes{written, sizeof written})))
    mismatch("a parsed typed payload descriptor does not write");
  if (std::memcmp(written, data, sizeof written) != 0) mismatch("a written typed payload descriptor differs");
}

// The first byte is the destination's length, the rest the record.
template <class Record, lorq_status (*Write)(Record, lorq_mut_bytes)>
void write(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  // Lengths run from 0 to 63: a first byte of 70 gives 6. Length 0 is passed as a null
  // destination.
  const std::size_t length = data[0] % 64;
  const Record record = record_from<Record>(data + 1, size - 1);
  std::vector<std::uint8_t> destination(length, 0xAB);
  const lorq_status status = Write(record, lorq_mut_bytes{length == 0 ? nullptr : destination.data(), length});
  if (ok(status) && length < sizeof record) mismatch("a descriptor was written into a short buffer");
  // Bytes after the record must still hold the fill value, whether or not the write succeeded. The
  // loop does nothing when the destination is no longer than the record.
  for (std::size_t i = sizeof record; i < length; ++i)
    if (destination[i] != 0xAB) mismatch("a descriptor write went past its record");
}

// The input is a list of schema descriptors followed by a typed payload descriptor.
void validate_binding(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t payload_size = sizeof(lorq_typed_payload_descriptor);
  if (size < payload_size) return;
  // The payload is taken from the end and the schemas from the front. The division rounds down, so
  // leftover bytes between them are unused.
  const std::size_t count = (size - payload_size) / sizeof(lorq_schema_descriptor);
  std::vector<lorq_schema_descriptor> schemas(count);
  // With no schemas the vector's data pointer may be null, which memcpy must not be given.
  if (count != 0) std::memcpy(schemas.data(), data, count * sizeof(lorq_schema_descriptor));
  const auto payload = record_from<lorq_typed_payload_descriptor>(data + size - payload_size, payload_size);
  (void)lorq_typed_payload_validate_binding(count == 0 ? nullptr : schemas.data(), count, payload);
}

void recovery_request(const std::uint8_t* data, std::size_t size) {
  (void)lorq_session_recovery_request_validate(view(data, size));
}

// A SESSION_OPEN's 48 bytes, then the acknowledgement.
void recovery_ack(const std::uint8_t* data, std::size_t size) {
  // Input shorter than 48 bytes goes entirely to the open, leaving the acknowledgement empty.
  const std::size_t split = size < 48 ? size : 48;
  auto out = filled<lorq_session_recovery_outcome>();
  const lorq_status status =
      lorq_session_recovery_ack_validate(view(data, split), view(data + split, size - split), &out);
  if (!ok(status)) {
    if (!untouched(out)) mismatch("a refused recovery acknowledgement wrote its outcome");
    return;
  }
  if (out.outcome > LORQ_RESUME_REJECTED) mismatch("a recovery outcome out of range");
  // These two outcomes carry no window, so their value must be zero.
  if ((out.outcome == LORQ_RESUME_NOT_RESUMABLE || out.outcome == LORQ_RESUME_REJECTED) && out.value != 0)
    mismatch("a recovery outcome without a window carries one");
}

// A session migrate record's 24 bytes, then the recovery record.
void migration(const std::uint8_t* data, std::size_t size) {
  const std::size_t split = size < 24 ? size : 24;
  (void)lorq_migration_recovery_validate(view(data, split), view(data + split, size - split));
}

// The frame number's 8 bytes, then the recovery record.
void replay(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return;
  const std::uint64_t frame = lorq::load_le<std::uint64_t>(data);
  std::uint8_t out = 0xAB;
  const lorq_status status = lorq_migration_should_replay_frame(view(data + 8, size - 8), frame, &out);
  if (!ok(status)) {
    if (out != 0xAB) mismatch("a refused replay check wrote its answer");
    return;
  }
  // The cursor sits at offset 4 of the recovery record, after the 8 frame bytes. It is read only
  // after success, because a refused record may be too short. With cursor 5, frame 5 must answer 1
  // and frame 4 must answer 0.
  const std::uint64_t cursor = lorq::load_le<std::uint64_t>(data + 8 + 4);
  if (out != (frame >= cursor ? 1 : 0)) mismatch("the replay answer disagrees with the cursor");
}

void object_delta(const std::uint8_t* data, std::size_t size) {
  (void)lorq::ffi::check_object_delta_frame(lorq::Bytes(data, size));
}

using Target = void (*)(const std::uint8_t*, std::size_t);
// The order is part of the input format: fuzz_seeds.cpp writes these positions as selector bytes.
// Changing the number of entries also shifts larger bytes: with ten entries, 13 picks number 3.
constexpr Target targets[] = {
    schema_parse,
    payload_parse,
    write<lorq_schema_descriptor, lorq_schema_descriptor_write>,
    write<lorq_typed_payload_descriptor, lorq_typed_payload_descriptor_write>,
    validate_binding,
    recovery_request,
    recovery_ack,
    migration,
    replay,
    object_delta,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The selector is stripped here, so a target may receive size 0.
  targets[data[0] % (sizeof targets / sizeof targets[0])](data + 1, size - 1);
  return 0;
}
