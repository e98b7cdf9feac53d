// Schema and typed payload descriptors, and a registry fed with what decodes.
#include <cstring>

#include "fuzz_support.h"

// Runs the family round trip, then decodes the same bytes from offset 0 twice more, as a schema
// and as a payload descriptor. Whatever decodes must encode back to the same leading bytes. A
// decoded schema also passes through install and invalidate on a registry.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lorq;
  fuzz::round_trip_one_of(fuzz::SchemaFamily{}, data, size);

  constexpr auto schema_size = codec::record_size<SchemaDescriptorCodec>;
  constexpr auto payload_size = codec::record_size<TypedPayloadDescriptorCodec>;
  const Bytes input(data, size);
  auto schema = decode_schema_descriptor(input);
  if (schema) {
    std::uint8_t out[schema_size];
    if (!encode_schema_descriptor_into(*schema, MutBytes(out, schema_size)))
      fuzz::mismatch("a decoded schema descriptor does not re-encode");
    if (std::memcmp(out, data, schema_size) != 0) fuzz::mismatch("re-encoded schema descriptor differs");
    // A new registry for each input keeps one run's installs from affecting the next.
    auto registry = SchemaRegistry::standard();
    (void)registry.install(*schema);
    if (size >= schema_size + payload_size) {
      // The payload is read right behind the schema, so one input can supply both.
      auto payload = decode_typed_payload_descriptor(input.subspan(schema_size));
      if (payload) (void)registry.validate_binding(*payload);
    }
    (void)registry.invalidate(schema->schema_id, schema->schema_version);
  }
  auto payload = decode_typed_payload_descriptor(input);
  if (payload) {
    std::uint8_t out[payload_size];
    if (!encode_typed_payload_descriptor_into(*payload, MutBytes(out, payload_size)))
      fuzz::mismatch("a decoded typed payload descriptor does not re-encode");
    if (std::memcmp(out, data, payload_size) != 0) fuzz::mismatch("re-encoded typed payload descriptor differs");
  }
  return 0;
}
