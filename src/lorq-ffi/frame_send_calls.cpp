// The runtime frame send export of both roles: the frame checked on its own, the handle
// resolved to its session and connection, and the role's send through the bridge.
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "lorq-core/header.h"
#include "lorq-ffi/bridge.h"
#include "lorq-ffi/check_numbers.h"
#include "lorq-ffi/frame_send_calls.h"
#include "lorq-ffi/object_delta_check.h"
#include "lorq-ffi/server_calls.h"
#include "lorq-runtime/outbound_encode.h"
#include "lorq-runtime/server/frame_send.h"

namespace lorq::ffi {

namespace {

constexpr std::uint32_t max_message_type = 255;

// What the frame must satisfy whatever the role, before any handle is looked at: the object
// deltas their whole length, every other type its division and its record rules. The FLOW_UPDATE
// scope rules and the capability list depend on the session and are the role sends'.
lorq_status check_frame(std::uint8_t message_type, Bytes frame) {
  const auto type = static_cast<MessageType>(message_type);
  if (type == MessageType::ObjectPatch || type == MessageType::ObjectDelta) return check_object_delta_frame(frame);
  auto checked = check_outbound_frame(message_type, frame);
  return checked ? status_ok : to_status(std::move(checked).error());
}

// What the send needs from the store, taken under its lock.
struct ResolvedSend {
  lorq_handle session{};  // the Session handle the frame goes out on
  bool server = false;    // the connection is a bound server
  std::variant<std::shared_ptr<ClientSession>, std::shared_ptr<ServerSession>> object;
  std::shared_ptr<const RuntimeEvent> server_event;  // of a server Operation handle
};

StatusResult<ResolvedSend> resolve_send(HandleStore& store, const lorq_handle& handle, MessageType type) {
  ResolvedSend out;
  out.session = handle;
  if (handle.kind == operation_kind) {
    auto operation = store.lookup<OperationEntry>(handle);
    if (!operation) return unexpected(operation.error());
    out.session = (*operation)->session;
    if (out.session.kind != session_kind) return unexpected(invalid_handle_status(session_kind));
    out.server_event = (*operation)->server_event;
  }
  auto session = store.lookup<SessionEntry>(out.session);
  if (!session) return unexpected(invalid_handle_status(session_kind));
  auto connection = store.lookup<ConnectionEntry>((*session)->connection);
  if (!connection) return unexpected(invalid_handle_status(connection_kind));
  out.server = (*connection)->is_server();
  if (type == MessageType::ResultHint && !out.server)
    return unexpected(to_status(ProtocolError::invalid_combination("RESULT_HINT is sent from server to client")));
  // A session whose role is not its connection's is no session of this send.
  if ((*session)->role() != (out.server ? SessionRole::Server : SessionRole::Client))
    return unexpected(invalid_handle_status(session_kind));
  out.object = (*session)->object;
  return out;
}

}  // namespace

lorq_status runtime_frame_send(const Context& ctx, const lorq_runtime_frame_params& params) {
  auto frame = to_bytes(params.frame);
  if (!frame) return frame.error();
  if (params.message_type > max_message_type) return argument_status(check_message_type);
  const auto message_type = static_cast<std::uint8_t>(params.message_type);
  if (!is_valid_message_type(message_type)) return to_status(ProtocolError::unknown_message_type(message_type));
  if (!is_runtime_frame_type(message_type))
    return to_status(ProtocolError::invalid_combination(
        "runtime frame send requires a preview4 control, object, or cache message"));
  if (auto checked = check_frame(message_type, *frame); !is_ok(checked)) return checked;
  const lorq_handle& handle = params.handle;
  if (handle.kind != session_kind && handle.kind != operation_kind) return invalid_handle_status(handle.kind);

  ByteVector bytes(frame->begin(), frame->end());
  const auto type = static_cast<MessageType>(message_type);
  const std::uint32_t target = params.target_frame_id;
  StatusResult<ResolvedSend> resolved = unexpected(status_no_result);
  {
    auto store = ctx.handles.lock();
    resolved = resolve_send(*store, handle, type);
  }
  if (!resolved) return resolved.error();

  StatusResult<void> sent;
  if (resolved->server) {
    auto session = std::get<std::shared_ptr<ServerSession>>(resolved->object);
    std::optional<OperationIdentity> identity;
    if (resolved->server_event) identity = server_operation_identity(*resolved->server_event);
    const WriteHomePtr home = session->write_home();
    sent = run_on_transport_runtime(
        [session, identity, message_type, bytes = std::move(bytes), target]() mutable {
          return server_frame_send(session, identity, message_type, std::move(bytes), target);
        },
        0, home);
  } else {
    auto session = std::get<std::shared_ptr<ClientSession>>(resolved->object);
    const WriteHomePtr home = session->write_home();
    sent = run_on_transport_runtime(
        [session, message_type, bytes = std::move(bytes), target]() mutable {
          return session->send_runtime_frame(message_type, std::move(bytes), target);
        },
        0, home);
  }
  if (!sent) return sent.error();
  if (type == MessageType::ResultDropReason && resolved->server && handle.kind == operation_kind) {
    auto store = ctx.handles.lock();
    return store->retire_operation_handle(resolved->session, handle);
  }
  return status_ok;
}

}  // namespace lorq::ffi
