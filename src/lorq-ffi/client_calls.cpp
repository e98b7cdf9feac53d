// The client and session exports: connect, open, resume, submit, cancel, close, connection
// close, recovery ticket and the wire session id.
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "lorq-core/codec.h"
#include "lorq-core/frame.h"
#include "lorq-ffi/bridge.h"
#include "lorq-ffi/check_numbers.h"
#include "lorq-ffi/client_calls.h"
#include "lorq-ffi/context.h"
#include "lorq-ffi/roads.h"
#include "lorq-ffi/transport_adapters.h"
#include "lorq-ffi/transport_store.h"
#include "lorq-runtime/client/client_connection.h"

namespace lorq::ffi {

namespace {

// The low six flag bits may be set in a submit: 0x3f is accepted, 0x40 is refused as reserved.
constexpr std::uint32_t header_flag_mask = 0x3f;
constexpr std::size_t submit_record_size = codec::record_size<FrameSubmitCodec>;

std::uint32_t wire_session_id(const ClientSession& session) { return session.session_id(); }

// The checks an open and a resume share on the record: the new handle's key, the reserved
// word and the in-flight limit, the cache object kind array.
lorq_status check_open_record(const lorq_session_open_params& params) {
  if (params.id == 0 || params.generation == 0) return argument_status(check_open_params);
  // The reserved word must be checked on the caller's record, because client_resume_session sets
  // it to 0 in its copy before open_options looks at it.
  if (params.reserved != 0 || params.requested_in_flight == 0) return argument_status(check_open_params);
  if (params.cache_object_kinds == nullptr && params.cache_object_kind_count != 0)
    return argument_status(check_cache_kinds);
  return status_ok;
}

// The open parameters as the runtime's options, checked in their order.
StatusResult<SessionOpenOptions> open_options(const lorq_session_open_params& params) {
  if (params.id == 0 || params.generation == 0) return unexpected(argument_status(check_open_params));
  if (params.allow_resume > 1 || params.reserved != 0 || params.requested_in_flight == 0)
    return unexpected(argument_status(check_open_params));
  // A token capacity needs resumption allowed: a capacity of 64 with allow_resume 0 is refused.
  if (params.resume_token_capacity != 0 && params.allow_resume == 0)
    return unexpected(argument_status(check_open_params));
  if (params.cache_object_kinds == nullptr && params.cache_object_kind_count != 0)
    return unexpected(argument_status(check_cache_kinds));
  if (params.session_priority_class > 2)
    return unexpected(
        to_status(ProtocolError::unknown_enum_value("session_priority_class", params.session_priority_class)));
  auto kinds = to_cache_object_kinds(params.cache_object_kinds, params.cache_object_kind_count);
  if (!kinds) return unexpected(to_status(std::move(kinds).error()));

  SessionOpenOptions options;
  options.requested_session_id = params.requested_session_id;
  options.profile = params.profile;
  options.session_priority_class = params.session_priority_class;
  options.allow_resume = params.allow_resume;
  options.schema_id = params.schema_id;
  options.schema_version = params.schema_version;
  options.requested_in_flight = params.requested_in_flight;
  options.open_param0 = params.open_param0;
  options.open_param1 = params.open_param1;
  options.resume_token_capacity = params.resume_token_capacity;
  options.cache_object_kinds.reserve(kinds->size());
  for (std::uint32_t kind : *kinds) options.cache_object_kinds.push_back(static_cast<std::uint8_t>(kind));
  return options;
}

// Opens (or, with a ticket, resumes) a session on the connection the parameters name and
// stores it under the parameters' new Session handle. The session's recovery state comes back
// for the resume's outcome.
StatusResult<std::optional<RecoveryState>> open_and_store(const Context& ctx, const lorq_session_open_params& params,
                                                          SessionOpenOptions options,
                                                          std::optional<RecoveryTicket> ticket, lorq_handle* out) {
  std::optional<RecoveryState> recovery;
  // The three steps find the connection, open the session on the transport runtime, and store it.
  // The middle one is not given the store and works with what it captured.
  const lorq_status stored = bridged_road(
      ctx, [&](HandleStore& store) { return store.client_connection(params.connection); },
      [&](std::shared_ptr<ClientConnection> connection) {
        return run_on_transport_runtime(
            [connection, options = std::move(options), ticket = std::move(ticket)]() mutable
            -> asio::awaitable<RuntimeResult<std::shared_ptr<ClientSession>>> {
              // There is no session to start from, so this holds an error until one of the two
              // branches replaces it.
              RuntimeResult<ClientSession> session = unexpected(operation_abandoned_error());
              if (ticket) {
                session = co_await ClientConnection::resume_session(connection, std::move(options), std::move(*ticket));
              } else {
                session = co_await ClientConnection::open_session(connection, std::move(options));
              }
              if (!session) co_return unexpected(std::move(session).error());
              co_return owned_by_runtime(std::make_shared<ClientSession>(std::move(*session)));
            },
            0, WriteHomePtr{});
      },
      [&](HandleStore& store, std::shared_ptr<ClientSession>& client) -> lorq_status {
        // A refused entry takes the new session with it: dropped after the store unlocks, it
        // leaves the connection driver without a word to the server. So does a connection
        // closed while the open ran, whose cascade could no longer reach the session.
        if (auto still = store.client_connection(params.connection); !still) return still.error();
        SessionEntry entry;
        entry.profile = params.profile;
        // Taken from the opened session, not from requested_session_id. It is also the owner_ref
        // that cache entries owned by this session report.
        entry.session_id = wire_session_id(*client);
        entry.schema_id = params.schema_id;
        entry.schema_version = params.schema_version;
        entry.connection = params.connection;
        entry.object = client;
        const lorq_handle handle = make_handle(HandleKind::Session, params.id, params.generation);
        // The handle and the recovery state are set only after the insertion, so a refusal leaves
        // both untouched.
        if (auto inserted = store.insert_handle(handle, std::move(entry)); !is_ok(inserted)) return inserted;
        *out = handle;
        // Never changes once the session is open.
        recovery = client->recovery();
        return status_ok;
      });
  if (!is_ok(stored)) return unexpected(stored);
  return recovery;
}

// Runs one operation on a client session, which takes the session's lock itself, with the
// bridge's default time-out. The task holds the session for the operation's whole run.
template <class Step>
auto run_session_step(std::shared_ptr<ClientSession> session, Step step) {
  // Read before the call below: its lambda moves session away, and the order in which arguments
  // are evaluated is not fixed.
  const WriteHomePtr home = session->write_home();
  return run_on_transport_runtime(
      [session = std::move(session), step = std::move(step)]() mutable { return step(*session); }, 0, home);
}

// Looks the session up under a lock that ends on return. The shared pointer keeps the session
// alive while the caller runs a step on it, so the store's lock is not held during that step.
StatusResult<std::shared_ptr<ClientSession>> resolve_locked(const Context& ctx, const lorq_handle& session) {
  auto store = ctx.handles.lock();
  return store->client_session(session);
}

}  // namespace

lorq_status client_connect(const Context& ctx, const lorq_client_connect_params& params, lorq_handle* out) {
  if (out == nullptr || params.id == 0 || params.generation == 0 || params.reserved != 0)
    return argument_status(check_connect);
  // Set by the second step, while the adapter is still at hand, and read by the third, when the
  // adapter has already moved into the task.
  std::uint32_t transport_kind = 0;
  return bridged_road(
      ctx, [&] { return connection_adapter_from_handle(ctx.transports, params.transport); },
      [&](std::unique_ptr<FfiConnectionAdapter> adapter) {
        transport_kind = static_cast<std::uint32_t>(to_transport_kind(adapter->kind()));
        return run_on_transport_runtime(
            [transport = std::move(adapter)]() mutable
            -> asio::awaitable<RuntimeResult<std::shared_ptr<ClientConnection>>> {
              co_return ClientConnection::connect(std::move(transport));
            },
            0, WriteHomePtr{});
      },
      [&](HandleStore& store, std::shared_ptr<ClientConnection>& connection) {
        return insert_taking_transport(store, params.id, params.generation, transport_kind, connection,
                                       [&] { return ctx.transports.take_connection(params.transport); }, out);
      });
}

// Works in two stages: open_options checks and converts the record without touching the store,
// then open_and_store opens the session and writes the handle. The absent ticket selects an open
// over a resume, and the recovery state that comes back is dropped.
lorq_status client_open_session(const Context& ctx, const lorq_session_open_params& params, lorq_handle* out) {
  if (out == nullptr) return argument_status(check_open_output);
  auto options = open_options(params);
  if (!options) return options.error();
  auto opened = open_and_store(ctx, params, std::move(*options), std::nullopt, out);
  return opened ? status_ok : opened.error();
}

// Checks the outputs, the ticket and the shared record rules, then runs open_options on an
// adjusted copy; the first failure gives the status. After that it takes the same path through
// open_and_store as an open does, with the ticket selecting resume_session.
lorq_status client_resume_session(const Context& ctx, const lorq_session_resume_params& params, lorq_handle* out,
                                  lorq_session_recovery_outcome* outcome_out) {
  if (out == nullptr || outcome_out == nullptr) return argument_status(check_resume_output);
  auto ticket_bytes = to_bytes(params.ticket);
  if (!ticket_bytes) return ticket_bytes.error();
  auto ticket = recovery_ticket_decode(*ticket_bytes);
  if (!ticket) return argument_status(check_ticket);
  if (auto checked = check_open_record(params.open); !is_ok(checked)) return checked;

  lorq_session_open_params open = params.open;
  // The ticket decides which session is asked for, whatever id the caller's record holds. Setting
  // allow_resume to 1 lets a non-zero resume_token_capacity pass the check in open_options.
  open.requested_session_id = ticket->session_id;
  open.allow_resume = 1;
  open.reserved = 0;
  auto options = open_options(open);
  if (!options) return options.error();

  auto recovery = open_and_store(ctx, open, std::move(*options), std::move(*ticket), out);
  if (!recovery) return recovery.error();
  outcome_out->outcome = LORQ_RESUME_RESUMED;
  // A session without recovery state reports a window of 0.
  outcome_out->value = *recovery ? (*recovery)->resume_window_ms : 0;
  return status_ok;
}

// Checks the frame, stores an Operation entry under the lock, then submits without the lock and
// removes the entry again if that fails. Because the entry goes in first, a second submit of the
// same operation id on the session is refused while this one is still running.
lorq_status client_submit(const Context& ctx, const lorq_submit_params& params, lorq_handle* out) {
  if (out == nullptr || params.operation_id == 0 || params.frame_id == 0) return argument_status(check_submit);
  if (params.frame == nullptr && params.frame_len != 0) return argument_status(check_bytes_null);
  // Guards the first() call below, which needs at least that many bytes. A null frame of length 0
  // also stops here.
  if (params.frame_len < submit_record_size) return argument_status(check_submit_length);
  const Bytes frame(params.frame, static_cast<std::size_t>(params.frame_len));
  auto record = codec::decode_fixed<FrameSubmitCodec>(frame.first(submit_record_size));
  if (!record) return to_status(std::move(record).error());
  // The operation id arrives twice, in the parameters and in the record, and the stored entry must
  // agree with what is sent.
  if (record->operation_id != params.operation_id) return argument_status(check_submit_operation);
  if (params.flags > header_flag_mask) return to_status(ProtocolError::reserved_bits(params.flags, header_flag_mask));

  SubmitRequest request;
  request.record = *record;
  // The bytes are copied so that the task owns them and does not rely on the caller's buffer. A
  // frame exactly one record long gives an empty payload.
  request.payload.assign(frame.begin() + submit_record_size, frame.end());
  request.frame_id = params.frame_id;
  request.header_flags = params.flags;
  request.header_word_28 = params.header_aux;
  request.trace_id = params.trace_id;

  std::shared_ptr<ClientSession> client;
  lorq_handle operation{};
  {
    // The duplicate check and the insertion share one lock, so two threads cannot both pass with
    // the same operation id.
    auto store = ctx.handles.lock();
    auto resolved = store->client_session(params.session);
    if (!resolved) return resolved.error();
    client = std::move(*resolved);
    if (store->find_operation_entry(params.session, params.operation_id)) return argument_status(check_submit_duplicate);
    operation = make_handle(HandleKind::Operation, store->next_handle_id(HandleKind::Operation),
                            params.session.generation);
    OperationEntry entry;
    entry.frame_id = params.frame_id;
    entry.session = params.session;
    entry.operation_id = params.operation_id;
    entry.byte_length = params.frame_len;
    if (auto inserted = store->insert_handle(operation, std::move(entry)); !is_ok(inserted)) return inserted;
  }

  auto submitted = run_session_step(std::move(client),
                                    [request = std::move(request)](ClientSession& session) mutable {
                                      return session.submit(std::move(request));
                                    });
  if (!submitted) {
    // Frees the operation id for another try. The removal's status is ignored because the submit's
    // error is the one to report.
    auto store = ctx.handles.lock();
    (void)store->remove_handle(operation, HandleKind::Operation);
    return submitted.error();
  }
  *out = operation;
  return status_ok;
}

// Cancels by frame id on the session itself. This call does not remove the Operation entry that
// client_submit stored.
lorq_status client_cancel(const Context& ctx, const lorq_cancel_params& params) {
  if (params.frame_id == 0) return argument_status(check_cancel);
  auto resolved = resolve_locked(ctx, params.session);
  if (!resolved) return resolved.error();
  const std::uint32_t frame_id = params.frame_id;
  auto cancelled =
      run_session_step(std::move(*resolved), [frame_id](ClientSession& session) { return session.cancel(frame_id); });
  return cancelled ? status_ok : cancelled.error();
}

// Closes the session first and drops its handles second. If the close fails, the call returns
// before close_cascade, so the entries are not removed here. The lock is taken once for the lookup
// and again for the cascade, and is not held while the session closes.
lorq_status client_close(const Context& ctx, const lorq_handle& session) {
  auto resolved = resolve_locked(ctx, session);
  if (!resolved) return resolved.error();
  auto closed = run_session_step(std::move(*resolved), [](ClientSession& client) { return client.close(); });
  if (!closed) return closed.error();
  auto store = ctx.handles.lock();
  return store->close_cascade(session);
}

// Works through the store and starts no task here. It can run while an open is in progress, which
// is why open_and_store looks the connection up again before it stores a session.
lorq_status client_close_connection(const Context& ctx, const lorq_handle& connection) {
  auto store = ctx.handles.lock();
  return store->connection_teardown(connection);
}

// Gets the ticket bytes by a step on the session, then moves them into a new buffer entry. The
// caller receives a Buffer handle and a view, and gives the buffer back through buffer_release, as
// for a copied one.
lorq_status client_session_recovery_ticket(const Context& ctx, const lorq_handle& session, lorq_handle* buffer_out,
                                           lorq_bytes* view_out) {
  if (buffer_out == nullptr || view_out == nullptr) return argument_status(check_ticket_output);
  auto resolved = resolve_locked(ctx, session);
  if (!resolved) return resolved.error();
  auto ticket = run_session_step(std::move(*resolved),
                                 [](ClientSession& client) { return client.locked_recovery_ticket(); });
  if (!ticket) return ticket.error();
  auto buffer = ctx.handles.lock()->insert_buffer(std::move(*ticket));
  if (!buffer) return buffer.error();
  *buffer_out = buffer->first;
  *view_out = buffer->second;
  return status_ok;
}

// Answers from the id that open_and_store copied into the entry, so it needs no step on the
// session itself.
lorq_status session_wire_id(const Context& ctx, const lorq_handle& session, std::uint32_t* out) {
  if (out == nullptr) return argument_status(check_session_id_output);
  auto store = ctx.handles.lock();
  auto entry = store->lookup<SessionEntry>(session);
  if (!entry) return entry.error();
  *out = (*entry)->session_id;
  return status_ok;
}

}  // namespace lorq::ffi
