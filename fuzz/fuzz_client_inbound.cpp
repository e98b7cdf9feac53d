// The client's inbound handling fed a sequence of packets on an open session with live and
// cancelled operations (fuzz_sessions.h). Input: the packets as one byte stream.
//
// Checked after every packet: a refused packet changes nothing in the session; the operation
// maps stay inverse, and only live operations have a local state; a retired operation never
// comes back; a local state, once recorded, stays while its operation lives; inbound traffic
// never submits. Whatever is accepted converts to an event, and the local events queued come
// out of next_event in order.
#include <map>
#include <set>

#include "fuzz_inbound.h"
#include "lorq-runtime/client/client_session.h"

namespace {

using namespace lorq;
using lorq::fuzz::mismatch;

struct ClientView {
  OperationBook book;
  std::uint32_t next_frame_id;
  SessionLifecycle lifecycle;
  std::size_t reservations;
  std::size_t local_events;
  std::size_t deferred_events;

  bool operator==(const ClientView&) const = default;
};

ClientView view(const ClientSession& s) {
  return {s.book(), s.next_frame_id(), s.lifecycle(), s.reservations().size(), s.local_event_count(),
          s.deferred_event_count()};
}

ClientSession open_session() {
  SessionOpenAck ack;
  ack.session_id = fuzz::client_session;
  ack.profile = 1;
  ack.default_in_flight = 8;
  ack.max_in_flight = 8;
  ack.session_id_u64 = fuzz::client_session;
  SessionLifecycle lifecycle;
  if (!lifecycle.on_session_open_ack(ack)) mismatch("the client fixture's open was refused");
  ClientSession session(fuzz::client_session, std::make_unique<fuzz::StubTransport>(), std::move(lifecycle), 8,
                        std::nullopt);
  std::uint32_t frame = 1;
  for (std::uint64_t operation : fuzz::client_operations) {
    SubmitRequest request;
    request.record.operation_id = operation;
    request.frame_id = frame++;
    if (!fuzz::run(session.submit(std::move(request)))) mismatch("the client fixture's submit was refused");
  }
  if (!fuzz::run(session.cancel(fuzz::client_cancelled_frame)))
    mismatch("the client fixture's cancel was refused");
  return session;
}

void check_consistent(const ClientView& v) {
  for (const auto& [operation, frame] : v.book.live_operations())
    if (v.book.operation_of(frame) != operation) mismatch("client operation bindings disagree");
  for (const auto& [operation, state] : v.book.recorded_states())
    if (!v.book.is_live(operation)) mismatch("a retired client operation keeps a local state");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ClientSession session = open_session();
  std::set<std::uint64_t> retired;
  std::size_t events_queued = session.local_event_count();
  for (Packet& packet : fuzz::stream_packets(data, size)) {
    const ClientView before = view(session);
    const PacketHeader header = packet.header;
    auto item = decode_runtime_packet_client(session, std::move(packet));
    const ClientView after = view(session);
    if (!item) {
      (void)item.error().to_string();
      if (after != before) mismatch("a refused packet changed the client session");
      continue;
    }
    if (item->header != header) mismatch("an accepted packet's item has another header");
    (void)packet_to_event_client(std::move(*item));

    check_consistent(after);
    for (const auto& [operation, frame] : before.book.live_operations())
      if (!after.book.is_live(operation)) retired.insert(operation);
    for (const auto& [operation, frame] : after.book.live_operations())
      if (retired.contains(operation)) mismatch("a retired client operation is live again");
    for (const auto& [operation, state] : before.book.recorded_states())
      if (after.book.is_live(operation) && after.book.recorded_state(operation) != state)
        mismatch("a client operation's local state changed while it lives");
    if (after.book.submitted_ids() != before.book.submitted_ids() || after.next_frame_id != before.next_frame_id ||
        after.book.highest_operation_id() != before.book.highest_operation_id())
      mismatch("inbound traffic changed what the client submitted");
    if (after.local_events < before.local_events || after.local_events > before.local_events + 1)
      mismatch("one packet queued more than one local event");
    events_queued += after.local_events - before.local_events;
  }

  // The queued local events come out first, then the (empty) transport's end.
  std::size_t drained = 0;
  while (fuzz::run(session.next_event())) ++drained;
  if (drained != events_queued) mismatch("next_event yielded another number of local events than were queued");
  return 0;
}
