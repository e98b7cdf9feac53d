// The server exports: bind, session close and the result sends.
#include "lorq-ffi/check_numbers.h"
#include "lorq-ffi/server_calls.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

#include "lorq-core/frame.h"
#include "lorq-ffi/bridge.h"
#include "lorq-ffi/handle_store.h"
#include "lorq-ffi/roads.h"
#include "lorq-ffi/server_policy.h"
#include "lorq-ffi/transport_adapters.h"
#include "lorq-ffi/transport_store.h"
#include "lorq-runtime/outbound_encode.h"
#include "lorq-runtime/server/runtime.h"

namespace lorq::ffi {

namespace {

// Size of the fixed record that leads the buffer in server_send_result; the bytes after it are the
// payload.
constexpr std::size_t result_record_size = codec::record_size<ResultPushCodec>;

// A server operation's event and session, under the store lock.
StatusResult<ServerOperationRefs> server_operation_locked(const Context& ctx, const lorq_handle& operation) {
  // The guard lives until the return, so the whole lookup is one step under the lock. The refs
  // leave with shared ownership of the session, which keeps it alive once the lock is gone.
  auto store = ctx.handles.lock();
  return store->server_operation(operation);
}

// Writes the partial result and drop outputs: the status, no event.
lorq_status report_without_event(lorq_event_result* out, lorq_status status) {
  *out = lorq_event_result{};
  // The status goes out twice, in the record and as the return value, so both readings agree.
  out->status = status;
  out->has_event = 0;
  return status;
}

// Turns the C parameters into a config, or into the status of the first check that fails. Counts
// and pointers are checked before an array is read, and the store lock is taken only if a registry
// handle was given.
StatusResult<ServerConfig> bind_config(const Context& ctx, const lorq_server_bind_params& params) {
  // An id or generation of 0 is refused, and so is an empty profile list, which lets the pointer
  // check below treat null as an error without looking at the count.
  if (params.id == 0 || params.generation == 0 || params.reserved != 0 || params.profile_id_count == 0)
    return unexpected(argument_status(check_bind_params));
  // The default may equal the maximum but not pass it: with a maximum of 8, a default of 8 or 0 is
  // accepted and 9 is refused. A maximum of 0 fails whatever the default is.
  if (params.max_in_flight == 0 || params.default_in_flight > params.max_in_flight)
    return unexpected(argument_status(check_bind_params));
  // Profiles are required, so null fails outright. Cache kinds are optional, so null fails there
  // only with a non-zero count.
  if (params.profile_ids == nullptr) return unexpected(argument_status(check_profiles));
  if (params.cache_object_kinds == nullptr && params.cache_object_kind_count != 0)
    return unexpected(argument_status(check_cache_kinds));

  ServerConfig config = server_config_default();
  // The ids are copied into the config, so the caller's array is needed only during the call.
  config.supported_profiles.assign(params.profile_ids, params.profile_ids + params.profile_id_count);
  // A kind outside 1 to 9 ends the bind here with a protocol error naming the field; a count of 0
  // gives an empty list.
  auto kinds = to_cache_object_kinds(params.cache_object_kinds, params.cache_object_kind_count);
  if (!kinds) return unexpected(to_status(std::move(kinds).error()));
  config.cache_object_kinds = std::move(*kinds);

  // A handle kind of 0 means no registry was given, and the config keeps its default. Otherwise
  // the lock covers both the lookup and the copy, so the registry cannot change through the store
  // while it is being copied.
  if (params.schema_registry.kind != 0) {
    auto store = ctx.handles.lock();
    auto entry = store->lookup<SchemaRegistryEntry>(params.schema_registry);
    if (!entry) return unexpected(invalid_handle_status(kind_value(HandleKind::SchemaRegistry)));
    // A copy: later changes through the registry handle do not reach the server.
    config.schema_registry = std::make_shared<const SchemaRegistry>((*entry)->registry);
  }

  // These values go over as given; of this group only the two in-flight counts were checked above.
  config.hello_limit_u64 = params.hello_limit_u64;
  config.hello_limit_u32 = params.hello_limit_u32;
  config.resume_token_length = params.resume_token_length;
  config.max_in_flight = params.max_in_flight;
  config.default_in_flight = params.default_in_flight;
  config.open_ack_duration_ms = params.open_ack_duration_ms;
  config.resume_window_ms = params.resume_window_ms;
  // Without a begin callback the config keeps the session policy it had by default. The user data
  // pointer is passed along as it is, so what it points to must outlive the policy.
  if (params.policy_begin != nullptr)
    config.session_policy = std::make_shared<HostPolicy>(params.policy_begin, params.policy_user_data);
  return config;
}

// The two sends that answer with no event: a PARTIAL_RESULT with its body, a RESULT_DROP_REASON
// with its diagnostic.
template <class Params>
struct SendWithoutEvent;

template <>
struct SendWithoutEvent<lorq_server_partial_result_params> {
  using Record = PartialResult;
  // The type must match `Record`, because the generic send passes both to the encoder together.
  static constexpr MessageType type = MessageType::PartialResult;
  static constexpr std::uint32_t output_check = check_partial_output;
  static constexpr std::uint32_t operation_check = check_partial_operation;

  static const std::uint8_t* tail(const lorq_server_partial_result_params& params) { return params.body; }
  static std::uint64_t tail_length(const lorq_server_partial_result_params& params) { return params.body_len; }
  // `body_bytes` comes from the caller's record field, not from `body_len`. Keeping the two apart
  // is what lets the encoding step notice that they differ.
  static Record record(const lorq_server_partial_result_params& params) {
    PartialResult record;
    record.operation_id = params.operation_id;
    // The length is that of the C array, so the record's array must be at least as long.
    std::copy(std::begin(params.partial_data0), std::end(params.partial_data0), record.partial_data0.begin());
    record.object_id = params.object_id;
    std::copy(std::begin(params.partial_data1), std::end(params.partial_data1), record.partial_data1.begin());
    record.body_bytes = params.body_bytes;
    record.partial_flags = params.partial_flags;
    return record;
  }
  static auto send(ServerSession& session, const OperationIdentity& identity, const Record& record, ByteVector body) {
    return session.send_partial_result(identity, record, std::move(body));
  }
};

template <>
struct SendWithoutEvent<lorq_server_drop_reason_params> {
  using Record = ResultDropReason;
  static constexpr MessageType type = MessageType::ResultDropReason;
  static constexpr std::uint32_t output_check = check_drop_output;
  static constexpr std::uint32_t operation_check = check_drop_operation;

  static const std::uint8_t* tail(const lorq_server_drop_reason_params& params) { return params.diagnostic; }
  static std::uint64_t tail_length(const lorq_server_drop_reason_params& params) { return params.diagnostic_len; }
  // As with the partial result, `diagnostic_bytes` is the length the caller states and
  // `diagnostic_len` the length it supplies; they are compared later, when the record is encoded.
  static Record record(const lorq_server_drop_reason_params& params) {
    ResultDropReason record;
    record.operation_id = params.operation_id;
    std::copy(std::begin(params.drop_data), std::end(params.drop_data), record.drop_data.begin());
    record.drop_reason_code = params.drop_reason_code;
    record.runtime_role = params.runtime_role;
    record.drop_flags = params.drop_flags;
    record.diagnostic_bytes = params.diagnostic_bytes;
    // Set here and not taken from the params, so a caller cannot put a value in this field.
    record.reserved = 0;
    return record;
  }
  static auto send(ServerSession& session, const OperationIdentity& identity, const Record& record,
                   ByteVector diagnostic) {
    return session.drop_stale_result(identity, record, std::move(diagnostic));
  }
};

// The record must name the handle's operation, pass its rules and agree with its trailing bytes
// (a length field that differs from the bytes given fails here, nothing sent) before the send.
template <class Params>
lorq_status send_without_event(const Context& ctx, const Params& params, lorq_event_result* out) {
  using Send = SendWithoutEvent<Params>;
  // With no place to write a report, the status is only returned. Each return after this one goes
  // through report_without_event, so a non-null `out` is filled on success and on failure.
  if (out == nullptr) return argument_status(Send::output_check);
  // Null with length 0 is an empty tail and goes on; null with a length would be read below.
  if (Send::tail(params) == nullptr && Send::tail_length(params) != 0)
    return report_without_event(out, argument_status(check_bytes_null));

  // The first of two lookups needs only the id. The lock is dropped before the record is built and
  // encoded, so that work does not hold up other users of the store.
  std::uint64_t operation_id = 0;
  {
    auto store = ctx.handles.lock();
    auto found = store->operation_id_of(params.operation);
    if (!found) return report_without_event(out, found.error());
    operation_id = *found;
  }
  const typename Send::Record record = Send::record(params);
  // A handle for operation 7 with a record that says 9 stops here, before anything is encoded or
  // sent.
  if (record.operation_id != operation_id) return report_without_event(out, argument_status(Send::operation_check));
  // Still the caller's memory, which is enough for the check that follows; the send gets its own
  // copy.
  const Bytes tail(Send::tail(params), Send::tail_length(params));
  // The encoded bytes are thrown away. This run only finds out whether record and tail are valid
  // together, and the session is then given the record and the bytes themselves.
  if (auto encoded = encode_outbound_record(Send::type, record, tail); !encoded)
    return report_without_event(out, to_status(encoded.error()));

  // The handle is resolved again because the lock was free in between: another thread may have
  // retired it since the first lookup, and then the call ends here with nothing sent.
  auto refs = server_operation_locked(ctx, params.operation);
  if (!refs) return report_without_event(out, refs.error());
  const OperationIdentity identity = server_operation_identity(*refs->event);
  // Both this function and the task hold the session, so it outlives the send even if its handle
  // is closed meanwhile.
  std::shared_ptr<ServerSession> session = std::move(refs->session);
  // An owned copy, so the task does not depend on the caller's buffer.
  ByteVector bytes(tail.begin(), tail.end());
  const WriteHomePtr home = session->write_home();
  // Runs with no store lock held. The store is not touched afterwards, so the operation handle
  // stays as it was, unlike in server_send_result.
  auto sent = run_on_transport_runtime(
      [session, identity, record, bytes = std::move(bytes)]() mutable {
        return Send::send(*session, identity, record, std::move(bytes));
      },
      0, home);
  return report_without_event(out, sent ? status_ok : sent.error());
}

}  // namespace

// The event must be a WireEvent that carries a FrameSubmit. Session and frame ids come from the
// frame's header, the operation id from the message body.
OperationIdentity server_operation_identity(const RuntimeEvent& event) {
  // std::get throws if the event holds another alternative, so the caller must pass only events
  // kept by server operations.
  const auto& wire = std::get<WireEvent>(event);
  const auto* submit = wire.message.get<FrameSubmit>();
  // A different message here means the store's own rule is broken, not that the host passed a bad
  // argument, so it is fatal instead of a status.
  if (submit == nullptr) fatal("server operation must hold its FRAME_SUBMIT event");
  return OperationIdentity{wire.header.session_id, wire.header.frame_id, submit->operation_id};
}

// Gives bridged_road three steps: build the config and a listener adapter, bind the runtime from
// them, then insert the server in the store. The listener handle is taken out of the transport
// store by the callback passed to the last step, not while the adapter is being made.
lorq_status server_bind(const Context& ctx, const lorq_server_bind_params& params, lorq_handle* out) {
  if (out == nullptr) return argument_status(check_bind_output);
  // Carries the kind from the bind step to the insert step, since the adapter it is read from has
  // been moved away by then.
  std::uint32_t transport_kind = 0;
  return bridged_road(
      ctx,
      [&]() -> StatusResult<std::pair<ServerConfig, std::unique_ptr<FfiListenerAdapter>>> {
        // The config comes first, so bad parameters are reported before the listener handle is
        // looked at.
        auto config = bind_config(ctx, params);
        if (!config) return unexpected(config.error());
        auto adapter = listener_adapter_from_handle(ctx.transports, params.listener);
        if (!adapter) return unexpected(adapter.error());
        return std::pair{std::move(*config), std::move(*adapter)};
      },
      [&](std::pair<ServerConfig, std::unique_ptr<FfiListenerAdapter>> bound)
          -> StatusResult<std::shared_ptr<ServerRuntime>> {
        // Must be read before the next line, which moves the adapter into the runtime.
        transport_kind = static_cast<std::uint32_t>(to_transport_kind(bound.second->kind()));
        return ServerRuntime::bind(std::move(bound.second), std::move(bound.first));
      },
      [&](HandleStore& store, std::shared_ptr<ServerRuntime>& server) {
        return insert_taking_transport(store, params.id, params.generation, transport_kind, server,
                                       [&] { return ctx.transports.take_listener(params.listener); }, out);
      });
}

// Closes the session first and its handles after. If the close fails, its error is returned and
// the store is left as it was, so the handle can still be used.
lorq_status server_close(const Context& ctx, const lorq_handle& session) {
  std::shared_ptr<ServerSession> server_session;
  {
    auto store = ctx.handles.lock();
    auto resolved = store->server_session(session);
    if (!resolved) return resolved.error();
    server_session = std::move(*resolved);
  }
  // The lock was released with the block above, so other calls can use the store while the close
  // runs. The shared pointer keeps the session alive for it.
  auto closed = run_on_transport_runtime([server_session]() { return server_session->close(); }, 0,
                                         server_session->write_home());
  if (!closed) return closed.error();
  // The lock is taken afresh, and the cascade starts from the handle, not from the pointer
  // resolved earlier.
  auto store = ctx.handles.lock();
  return store->close_cascade(session);
}

// Takes one buffer that holds the fixed record followed by the payload, sends both through the
// operation's session, and has a last step that retires the operation handle.
lorq_status server_send_result(const Context& ctx, const lorq_server_send_result_params& params) {
  if (params.result == nullptr && params.result_len != 0) return argument_status(check_bytes_null);
  // This bound is what makes the split below valid. A buffer of just the record's size passes and
  // gives an empty payload.
  if (params.result_len < result_record_size) return argument_status(check_result_length);
  const Bytes bytes(params.result, static_cast<std::size_t>(params.result_len));
  // Decoded before any handle is resolved, so a malformed record is reported even when the
  // operation handle is bad too.
  auto record = codec::decode_fixed<ResultPushCodec>(bytes.first(result_record_size));
  if (!record) return to_status(std::move(record).error());
  // Copied so that the task can own it and move it into the session.
  ByteVector payload(bytes.begin() + result_record_size, bytes.end());

  // Set in the second step and read in the third: the refs belong to the second step alone, and
  // retiring needs the session's handle as well as the operation's.
  lorq_handle session_handle{};
  return bridged_road(
      ctx, [&](HandleStore& store) { return store.server_operation(params.operation); },
      [&](ServerOperationRefs refs) {
        session_handle = refs.session_handle;
        // Identity comes from the stored submit event, not from the record the caller supplied.
        const OperationIdentity identity = server_operation_identity(*refs.event);
        const WriteHomePtr home = refs.session->write_home();
        // The payload is moved into the task, so this step can run only once.
        return run_on_transport_runtime(
            [session = refs.session, identity, record = *record, payload = std::move(payload)]() mutable {
              return session->send_result(identity, record, std::move(payload));
            },
            0, home);
      },
      [&](HandleStore& store) { return store.retire_operation_handle(session_handle, params.operation); });
}

lorq_status server_send_partial_result(const Context& ctx, const lorq_server_partial_result_params& params,
                                       lorq_event_result* out) {
  // The operation handle is not retired, so more partial results and the final one can follow on
  // it.
  return send_without_event(ctx, params, out);
}

lorq_status server_drop_stale_result(const Context& ctx, const lorq_server_drop_reason_params& params,
                                     lorq_event_result* out) {
  return send_without_event(ctx, params, out);
}

}  // namespace lorq::ffi
