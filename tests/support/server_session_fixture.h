// A server session built directly over one end of an in-process pair, with the scripted
// client's end beside it, and the packets a client sends on it.
#pragma once

#include "lorq-core/cache.h"
#include "lorq-core/capability.h"
#include "lorq-core/control.h"
#include "lorq-core/flow.h"
#include "lorq-core/frame.h"
#include "lorq-core/object.h"
#include "lorq-runtime/server/session.h"
#include "support/in_process_transport.h"
#include "support/outcome.h"
#include "support/run_coro.h"
#include "support/test_clock.h"

namespace lorq::test {

inline Packet session_packet(MessageType type, std::uint32_t session_id, std::uint32_t frame_id,
                             ByteVector metadata = {}, ByteVector body = {}) {
  return *packet_build(PacketHeader::make(type, session_id, frame_id), std::move(metadata), std::move(body));
}

// The record's bytes as laid out, without its checks, so tests can send invalid records.
template <class C>
ByteVector record_bytes(const typename C::Record& record) {
  return raw<C>(record);
}

struct SessionFixture {
  static constexpr std::uint32_t id = 1;
  static constexpr std::uint64_t connection = 77;

  InProcessPair pair = make_in_process_pair();
  InProcessConnection* peer = pair.remote.get();
  std::shared_ptr<ServerSessionRegistry> registry = std::make_shared<ServerSessionRegistry>();
  // The session's time; it moves only when a test moves it.
  std::shared_ptr<TestClock> clock = make_test_clock();
  std::shared_ptr<ServerSession> session;
  int packets_read = 0;

  explicit SessionFixture(bool resumable = false) {
    ServerSessionParts parts;
    parts.open.requested_in_flight = 4;
    parts.transport = std::move(pair.local);
    SessionOpenAck ack;
    ack.session_id = id;
    (void)parts.lifecycle.on_session_open_ack(ack);
    parts.registry = registry;
    parts.connection_number = connection;
    parts.session_id = id;
    parts.clock = clock;
    ServerSessionRecord record;
    record.session_id = id;
    record.owner = connection;
    record.attached = true;
    record.resumable = resumable;
    (*registry->lock()).insert(record);
    session = std::make_shared<ServerSession>(std::move(parts));
  }

  RuntimeResult<RuntimeEvent> inbound(Packet packet) { return decode_runtime_packet_server(*session, std::move(packet)); }

  // A FRAME_SUBMIT of `operation` under `frame`, which must be accepted.
  void submit(std::uint64_t operation, std::uint32_t frame) {
    FrameSubmit record;
    record.operation_id = operation;
    auto event = inbound(session_packet(MessageType::FrameSubmit, id, frame, record_bytes<FrameSubmitCodec>(record)));
    if (!event) lorq::fatal("fixture submit was refused");
  }

  OperationState state(std::uint64_t operation) const { return session->operations().get(operation)->state; }

  // Everything the session wrote so far, as packets.
  std::vector<Packet> written() {
    std::vector<Packet> packets;
    while (packets_read < pair.local_probe->packets_written) {
      auto packet = run_coro(peer->read_packet());
      if (!packet) lorq::fatal("fixture could not read a written packet");
      ++packets_read;
      packets.push_back(std::move(*packet));
    }
    return packets;
  }
};

inline ControlRequest control(std::uint64_t operation) {
  ControlRequest record;
  record.operation_id = operation;
  return record;
}

inline SchedulingUpdate scheduling(std::uint64_t operation, std::uint64_t deadline, std::uint32_t flags = 0) {
  SchedulingUpdate record;
  record.operation_id = operation;
  record.deadline_unix_ms = deadline;
  record.scheduling_flags = flags;
  record.update_stamp = 0x55;
  return record;
}

inline RuntimeError unexpected_text(const char* sentence) { return RuntimeError::unexpected_message(sentence); }
inline RuntimeError protocol_error(ProtocolError error) { return RuntimeError::protocol(std::move(error)); }

}  // namespace lorq::test
