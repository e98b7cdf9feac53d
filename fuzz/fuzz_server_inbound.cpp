// The server's inbound handling fed a sequence of packets on an admitted session with live and
// cancelled operations and one reservation (fuzz_sessions.h). Input: the packets as one byte
// stream; the dedicated-role messages the session's pump holds back are skipped, as it does.
//
// Checked after every packet: a refused packet changes nothing in the session, but for the
// reservation its FRAME_SUBMIT did not match, which it withdraws; every recorded operation is
// bound to one frame and back, and a reservation names no recorded operation; records are never
// removed and a terminal operation keeps its state; the pending input stays within its limit.
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "fuzz_inbound.h"
#include "lorq-core/frame.h"
#include "lorq-core/message_table.h"
#include "lorq-runtime/server/registry.h"
#include "lorq-runtime/server/session.h"
#include "support/test_clock.h"

namespace {

using namespace lorq;
using lorq::fuzz::mismatch;

// The ids whose bindings and reservations are compared, besides the recorded operations: those of
// the fixture, every frame id a packet header named and every id at the start of a packet's
// metadata (where most records that name an operation hold it).
struct Probes {
  std::set<std::uint32_t> frames{3, 4, 5, 6};
  std::set<std::uint64_t> operations{11, 12, 13, 14};

  void add(const Packet& packet) {
    frames.insert(packet.header.frame_id);
    if (packet.metadata.size() >= 8) operations.insert(load_le<std::uint64_t>(packet.metadata.data()));
  }
};

struct ServerView {
  std::map<std::uint64_t, OperationRecord> operations;
  std::map<std::uint32_t, std::optional<std::uint64_t>> frame_bindings;
  std::map<std::uint64_t, std::optional<std::uint32_t>> operation_bindings;
  std::map<std::uint64_t, std::optional<PreSubmitReservation>> reservations;
  std::size_t reservation_count;
  std::size_t pending;
  std::optional<SessionClose> pending_close;
  SessionLifecycle lifecycle;

  bool operator==(const ServerView&) const = default;
};

template <class T>
std::optional<T> value_of(const RuntimeResult<T>& result) {
  return result ? std::optional<T>(*result) : std::nullopt;
}

ServerView view(const ServerSession& s, const Probes& probes) {
  ServerView v{{s.operations().begin(), s.operations().end()}, {}, {}, {},
               s.reservations().size(), s.pending_input().size(), s.pending_close(), s.lifecycle()};
  for (std::uint32_t frame : probes.frames) v.frame_bindings[frame] = value_of(s.operation_for_frame_id(frame));
  std::set<std::uint64_t> operations = probes.operations;
  for (const auto& [operation, record] : v.operations) operations.insert(operation);
  for (std::uint64_t operation : operations) {
    v.operation_bindings[operation] = value_of(s.frame_id_for_operation(operation));
    const PreSubmitReservation* held = s.reservations().find(operation);
    v.reservations[operation] = held ? std::optional(*held) : std::nullopt;
  }
  return v;
}

Packet packet_of(MessageType type, std::uint32_t frame, std::vector<std::uint8_t> metadata) {
  return *packet_build(PacketHeader::make(type, fuzz::server_session, frame), std::move(metadata), {});
}

std::shared_ptr<ServerSession> admit_session() {
  auto registry = std::make_shared<ServerSessionRegistry>();
  ServerSessionRecord record;
  record.session_id = fuzz::server_session;
  record.owner = 77;
  record.attached = true;
  {
    auto locked = registry->lock();
    if (!locked) mismatch("the server fixture's registry is poisoned");
    locked->insert(record);
  }

  ServerSessionParts parts;
  parts.open.requested_in_flight = 4;
  parts.transport = std::make_unique<fuzz::StubTransport>();
  SessionOpenAck ack;
  ack.session_id = fuzz::server_session;
  if (!parts.lifecycle.on_session_open_ack(ack)) mismatch("the server fixture's open was refused");
  parts.registry = registry;
  parts.connection_number = 77;
  parts.session_id = fuzz::server_session;
  // A clock that stands still, so that an input's deadlines and expiries mean the same on every run.
  const auto clock = test::make_test_clock();
  parts.clock = clock;
  auto session = std::make_shared<ServerSession>(std::move(parts));

  std::vector<Packet> setup;
  std::uint32_t frame = 3;
  for (std::uint64_t operation : fuzz::server_operations) {
    FrameSubmit submit;
    submit.operation_id = operation;
    setup.push_back(packet_of(MessageType::FrameSubmit, frame++, fuzz::record_bytes<FrameSubmitCodec>(submit)));
  }
  setup.push_back(packet_of(MessageType::FrameCancel, 4, {}));
  SchedulingUpdate deadline;
  deadline.operation_id = fuzz::server_reserved;
  deadline.deadline_unix_ms = clock->unix_ms() + 24 * 3600 * 1000;
  setup.push_back(packet_of(MessageType::Deadline, 6, fuzz::record_bytes<SchedulingUpdateCodec>(deadline)));
  for (Packet& packet : setup)
    if (!decode_runtime_packet_server(*session, std::move(packet))) mismatch("the server fixture's setup was refused");
  return session;
}

void check_consistent(const ServerView& v) {
  for (const auto& [operation, record] : v.operations) {
    auto frame = v.operation_bindings.at(operation);
    if (!frame) mismatch("a recorded server operation is bound to no frame");
    auto back = v.frame_bindings.find(*frame);
    if (back != v.frame_bindings.end() && back->second != operation) mismatch("server operation bindings disagree");
  }
  for (const auto& [frame, operation] : v.frame_bindings)
    if (operation && (!v.operations.contains(*operation) || v.operation_bindings.at(*operation) != frame))
      mismatch("a server frame is bound to an operation that is not bound back");
  for (const auto& [operation, held] : v.reservations)
    if (held && v.operations.contains(operation)) mismatch("a reservation names a recorded server operation");
  if (v.pending > pending_input_limit) mismatch("server pending input beyond its limit");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::shared_ptr<ServerSession> session = admit_session();
  Probes probes;
  for (Packet& packet : fuzz::stream_packets(data, size)) {
    if (held_by_server_pump(packet.header.message_type)) continue;
    probes.add(packet);
    const ServerView before = view(*session, probes);
    auto event = decode_runtime_packet_server(*session, std::move(packet));
    const ServerView after = view(*session, probes);
    if (!event) {
      (void)event.error().to_string();
      // A FRAME_SUBMIT that does not match its reservation consumes it; nothing else changes.
      ServerView rest = after;
      rest.reservations = before.reservations;
      rest.reservation_count = before.reservation_count;
      if (rest != before) mismatch("a refused packet changed the server session");
      for (const auto& [operation, held] : after.reservations)
        if (held && held != before.reservations.at(operation)) mismatch("a refused packet made a reservation");
      continue;
    }
    check_consistent(after);
    for (const auto& [operation, record] : before.operations) {
      auto now = after.operations.find(operation);
      if (now == after.operations.end()) mismatch("a server operation record was removed");
      if (is_terminal(record.state) && now->second.state != record.state)
        mismatch("a terminal server operation changed state");
    }
  }
  return 0;
}
