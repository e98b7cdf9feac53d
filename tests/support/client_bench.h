// A client session wired straight to the in-process pair, without a connection driver: the
// session's transport is the pair's local end and the scripted peer holds the other. For tests
// of one session's rules; tests of opens use ClientConnection over the driver.
#pragma once

#include "lorq-runtime/client/client_connection.h"
#include "lorq-runtime/client/client_session.h"
#include "support/scripted_peer.h"

namespace lorq::test {

struct ClientBench {
  static constexpr std::uint32_t sid = 7;

  InProcessPair pair = make_in_process_pair();
  std::shared_ptr<ConnectionProbe> probe = pair.local_probe;
  ClientSession session{sid, std::move(pair.local), open_lifecycle(sid), 4, std::nullopt};
  ScriptedPeer peer{std::move(pair.remote)};

  static SessionLifecycle open_lifecycle(std::uint32_t session_id) {
    SessionLifecycle lifecycle;
    if (!lifecycle.on_session_open_ack(accepted_open_ack(session_id))) lorq::fatal("bench lifecycle refused");
    return lifecycle;
  }

  // Records `operation_id` as live under `frame_id`, as a successful submit leaves it.
  void live(std::uint64_t operation_id, std::uint32_t frame_id) { session.record_submitted(operation_id, frame_id); }
};

// Fills a client session's event queues, for tests of their limits.
struct ClientSessionPeer {
  static void fill_local_events(ClientSession& session, std::size_t count) {
    session.local_events_.assign(count, LocalLifecycleEvent{1, 4});
  }
  static void fill_deferred_events(ClientSession& session, std::size_t count) {
    session.deferred_events_.resize(count);
  }
};

// A client connection over the connection driver with the scripted server on the other end.
struct OpenBench {
  // First, so that it joins last: the driver ends once the client and its sessions are gone.
  PeerHarness h;
  InProcessPair pair = make_in_process_pair();
  std::shared_ptr<ConnectionProbe> probe = pair.local_probe;
  std::shared_ptr<ClientConnection> client = ClientConnection::connect(std::move(pair.local));
  ScriptedPeer server{std::move(pair.remote)};
};

template <class T>
std::string error_text(const RuntimeResult<T>& result) {
  return result ? std::string("success") : result.error().to_string();
}

inline SubmitRequest submit_request(std::uint32_t frame_id, std::uint64_t operation_id, ByteVector payload = {}) {
  SubmitRequest request;
  request.frame_id = frame_id;
  request.record.operation_id = operation_id;
  request.payload = std::move(payload);
  return request;
}

}  // namespace lorq::test
