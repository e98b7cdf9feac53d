// Writes the seed corpora of the fuzz targets: a valid encoding of every record, prefixed with
// the byte that picks it in its family's fuzzer, and a few whole packets.
//   fuzz_seeds DIR   writes DIR/<target>/<n> files
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "fuzz_families.h"
#include "fuzz_sessions.h"
#include "lorq-core/capability.h"
#include "lorq-core/control.h"
#include "lorq-core/frame.h"
#include "lorq-core/session_messages.h"
#include "support/patterned.h"

namespace {

namespace fs = std::filesystem;
using namespace lorq;

// Builds each seed in memory, partly with the library's encoders and partly from bytes laid out by
// hand, and hands it to write_seed. main sets root first, then writes record samples, whole
// packets, a token list, codec export inputs and finally the session sequences. root and counts
// are shared by everything that writes. The selectors and split points used for the codec exports
// mirror those in fuzz_codec_exports.cpp, so the two must change together.
fs::path root;
// The next file number for each target. A new target starts at 0, and the numbers are not kept
// between runs, so a second run overwrites the same names.
std::map<std::string, int> counts;

void write_seed(const std::string& target, const std::vector<std::uint8_t>& bytes) {
  fs::create_directories(root / target);
  std::ofstream out(root / target / std::to_string(counts[target]++), std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Writes seeds only if C belongs to F; otherwise index_of returns F::size and the body is compiled
// out. The position becomes the first byte: SessionOpenCodec, third in its family, gets 2. An
// empty with_part is skipped.
template <class C, class F>
void seed_in_family(const std::vector<std::uint8_t>& record, const std::vector<std::uint8_t>& with_part) {
  constexpr auto index = F::template index_of<C>();
  if constexpr (index < F::size) {
    for (const auto* bytes : {&record, &with_part}) {
      if (bytes->empty()) continue;
      std::vector<std::uint8_t> seed{static_cast<std::uint8_t>(index)};
      seed.insert(seed.end(), bytes->begin(), bytes->end());
      write_seed(fuzz::FamilyName<F>::value, seed);
    }
  }
}

// Makes one seed from the patterned record and, for codecs with a variable part, a second one with
// three bytes attached. If that encoding is refused, with_part stays empty and only the first is
// written.
template <class C>
void seed_record(void (*adjust)(typename C::Record&) = nullptr) {
  auto record = test::patterned_record<C>(adjust);
  std::vector<std::uint8_t> with_part;
  if constexpr (codec::VariableCodec<C>) {
    auto decoded = codec::load_unchecked<C>(record.data());
    // The length field has to agree with the three bytes passed to encode_with.
    decoded.*(C::length.member) = 3;
    if (auto whole = codec::encode_with<C>(decoded, std::vector<std::uint8_t>{7, 8, 9})) with_part = *whole;
  }
  // The tuple's values serve only to carry the family types. Each family is tried, and those
  // without C write nothing.
  std::apply([&](auto... family) { (seed_in_family<C, decltype(family)>(record, with_part), ...); },
             fuzz::AllFamilies{});
}

// Gives a valid header followed by zero bytes for metadata and body: lengths 72 and 5 add 77
// zeros.
std::vector<std::uint8_t> packet(MessageType type, std::size_t meta, std::size_t body) {
  auto header = PacketHeader::make(type, 1, 2);
  header.meta_len = static_cast<std::uint32_t>(meta);
  header.body_len = static_cast<std::uint32_t>(body);
  auto bytes = *header.encode();
  std::vector<std::uint8_t> out(bytes.begin(), bytes.end());
  out.resize(out.size() + meta + body);
  return out;
}

// A few packet sequences on the inbound targets' sessions: each role's effects, accepted and
// then refused.
void inbound_seeds() {
  using T = MessageType;
  using fuzz::record_bytes;
  using fuzz::wire_packet;
  // Joins the packets without separators, because the headers carry the lengths by which
  // stream_packets cuts them apart again.
  auto seed = [](const char* target, std::vector<std::vector<std::uint8_t>> packets) {
    std::vector<std::uint8_t> stream;
    for (const auto& p : packets) stream.insert(stream.end(), p.begin(), p.end());
    write_seed(target, stream);
  };
  auto control = [](std::uint64_t operation) {
    ControlRequest r;
    r.operation_id = operation;
    return record_bytes<ControlRequestCodec>(r);
  };
  auto progress = [](std::uint64_t operation) {
    Progress r;
    r.operation_id = operation;
    return record_bytes<ProgressCodec>(r);
  };
  auto partial = [](std::uint64_t operation) {
    PartialResult r;
    r.operation_id = operation;
    // Matches the two-byte body {1, 2} that goes with this record in the sequences below.
    r.body_bytes = 2;
    return record_bytes<PartialResultCodec>(r);
  };
  auto supersede = [](std::uint64_t operation) {
    Supersede r;
    r.operation_id = operation;
    return record_bytes<SupersedeCodec>(r);
  };
  auto scheduling = [](std::uint64_t operation, std::uint64_t deadline) {
    SchedulingUpdate r;
    r.operation_id = operation;
    r.deadline_unix_ms = deadline;
    r.update_stamp = 9;
    return record_bytes<SchedulingUpdateCodec>(r);
  };
  auto trace = [](std::uint64_t trace_id) {
    TraceContext r;
    r.trace_id = trace_id;
    r.span_id = 1;
    return record_bytes<TraceContextCodec>(r);
  };
  auto drop_reason = [](std::uint64_t operation) {
    ResultDropReason r;
    r.operation_id = operation;
    r.drop_reason_code = 1;
    return record_bytes<ResultDropReasonCodec>(r);
  };
  // Each token follows its length, low byte first: 11 for object.cost and 12 for object.delta. The
  // list takes 13 + 14 = 27 bytes, which becomes body_bytes, and its two tokens give
  // capability_count.
  const std::vector<std::uint8_t> capabilities{11, 0, 'o', 'b', 'j', 'e', 'c', 't', '.', 'c', 'o', 's', 't',
                                               12, 0, 'o', 'b', 'j', 'e', 'c', 't', '.', 'd', 'e', 'l', 't', 'a'};
  auto capability = [&] {
    Capability r;
    r.capability_count = 2;
    r.body_bytes = static_cast<std::uint32_t>(capabilities.size());
    return record_bytes<CapabilityCodec>(r);
  };
  const std::uint64_t later = 4102444800000;  // 2100-01-01

  const char* client = "fuzz_client_inbound";
  constexpr std::uint32_t c = fuzz::client_session;
  // The progress and the drop address the same frame as the result before them, so they test
  // traffic that follows a result.
  seed(client, {wire_packet(T::ResultPush, c, 1, record_bytes<ResultPushCodec>(ResultPush{})),
                wire_packet(T::Progress, c, 1, progress(11)), wire_packet(T::ResultDrop, c, 1, {})});
  seed(client, {wire_packet(T::Cancel, c, 3, control(13)), wire_packet(T::PartialResult, c, 3, partial(13), {1, 2}),
                wire_packet(T::Abort, c, 4, control(14)), wire_packet(T::ResultDrop, c, 2, {})});
  seed(client, {wire_packet(T::TraceContext, c, 3, trace(5), {}, 5),
                wire_packet(T::Deadline, c, 3, scheduling(13, later)),
                wire_packet(T::Supersede, c, 4, supersede(14)), wire_packet(T::ResultDropReason, c, 3, drop_reason(13)),
                wire_packet(T::CapabilityNegotiation, c, 0, capability(), capabilities)});

  const char* server = "fuzz_server_inbound";
  constexpr std::uint32_t s = fuzz::server_session;
  FrameSubmit submit14, submit20;
  submit14.operation_id = 14;
  submit20.operation_id = 20;
  // Operation 14 is submitted on frame 6 by the sequence itself, then cancelled, and the progress
  // arrives after the cancel.
  seed(server, {wire_packet(T::FrameSubmit, s, 6, record_bytes<FrameSubmitCodec>(submit14)),
                wire_packet(T::Cancel, s, 6, control(14)), wire_packet(T::Progress, s, 6, progress(14))});
  seed(server, {wire_packet(T::Abort, s, 3, control(11)), wire_packet(T::Progress, s, 5, progress(13)),
                wire_packet(T::PartialResult, s, 5, partial(13), {1, 2}),
                wire_packet(T::Supersede, s, 5, supersede(13)), wire_packet(T::FrameCancel, s, 5, {})});
  // The deadline for operation 20 precedes its submit on frame 9, so an update reaches the session
  // before the operation it names.
  seed(server, {wire_packet(T::Deadline, s, 9, scheduling(20, later)),
                wire_packet(T::FrameSubmit, s, 9, record_bytes<FrameSubmitCodec>(submit20)),
                wire_packet(T::PriorityUpdate, s, 3, scheduling(11, 0)),
                wire_packet(T::TraceContext, s, 3, trace(5), {}, 5),
                wire_packet(T::CapabilityNegotiation, s, 0, capability(), capabilities)});
  SessionClose close;
  close.close_reason = 1;
  close.close_value = 13;
  close.close_param1 = s;
  seed(server, {wire_packet(T::FrameCancel, s, 3, {}),
                wire_packet(T::SessionClose, s, 0, record_bytes<SessionCloseCodec>(close))});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds DIR\n");
    return 2;
  }
  // Must be set before the sample calls below, since write_seed builds each path from it.
  root = argv[1];

// The included list expands to one seed_record call per sample, so a sample added there gets its
// seeds without a change here.
#define LORQ_RECORD_SAMPLE(Codec, ...) seed_record<Codec>(__VA_ARGS__);
#include "support/record_samples.inc"
#undef LORQ_RECORD_SAMPLE

  write_seed("fuzz_header", packet(MessageType::ClientHello, 64, 0));
  write_seed("fuzz_header", packet(MessageType::FrameSubmit, 72, 5));
  write_seed("fuzz_header", packet(MessageType::FrameCancel, 0, 0));
  // Token lists: count, then u16-length tokens in ascending order.
  write_seed("fuzz_capability", {0, 2, 0, 11, 0, 'o', 'b', 'j', 'e', 'c', 't', '.', 'c', 'o', 's', 't', 12, 0,
                                 'o', 'b', 'j', 'e', 'c', 't', '.', 'd', 'e', 'l', 't', 'a'});
  // The codec exports: the selector byte, then the export's input.
  auto codec_seed = [](std::uint8_t selector, std::vector<std::uint8_t> input) {
    // input is the lambda's own copy, so token_delta and open can be used again without a selector
    // in front.
    input.insert(input.begin(), selector);
    write_seed("fuzz_codec_exports", input);
  };
  std::vector<std::uint8_t> token_delta(32);
  (void)encode_schema_descriptor_into(token_delta_schema(), MutBytes(token_delta.data(), token_delta.size()));
  // Selectors are positions in the codec export table: 0 and 1 parse, 4 checks a binding, 5 and 6
  // recovery, 7 migration, 8 replay and 9 an object delta.
  codec_seed(0, token_delta);
  codec_seed(1, std::vector<std::uint8_t>(24, 0));
  // 32 schema bytes, then 12 given and 12 zero bytes for the payload, 56 in all: one schema
  // followed by one payload.
  codec_seed(4, [&] {
    std::vector<std::uint8_t> list = token_delta;
    list.insert(list.end(), {2, 0, 1, 0, 0x01, 0x10, 0, 0, 3, 0, 0, 0});
    list.resize(list.size() + 12);
    return list;
  }());
  std::vector<std::uint8_t> open(48), ack(56);
  open[0] = 5, open[7] = 1, open[28] = 16, ack[7] = 3, ack[24] = 100, ack[28] = 16, ack[52] = 1;
  codec_seed(5, open);
  // The open must stay 48 bytes long, since recovery_ack splits there and takes the remaining 56
  // as the acknowledgement.
  open.insert(open.end(), ack.begin(), ack.end());
  codec_seed(6, open);
  // The first row is the 24-byte migrate record; the second is the recovery record, with 9 at
  // offset 4, where replay reads the cursor.
  codec_seed(7, {1, 0, 0, 0, 2, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                 0, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  // Frame number and cursor come out equal, the boundary at which an accepted record must answer
  // 1.
  codec_seed(8, std::vector<std::uint8_t>(32, 1));
  std::vector<std::uint8_t> delta(40 + 5);
  delta[28] = 2, delta[36] = 3;
  codec_seed(9, delta);
  inbound_seeds();
  return 0;
}
