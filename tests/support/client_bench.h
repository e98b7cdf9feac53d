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
  void live(std::uint64_t operation_id, std::uint32_t frame_id) {
    session.operation_frames[operation_id] = frame_id;
    session.frame_operations[frame_id] = operation_id;
    session.used_operation_ids.insert(operation_id);
    session.highest_operation_id = std::max(session.highest_operation_id, operation_id);
    session.next_frame_id = std::max(session.next_frame_id, frame_id + 1);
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
