// The accept exports: the blocking accept, and the background accept with its wait, claim and
// release over the pending accept slot.
#include <chrono>
#include <memory>
#include <utility>

#include "lorq-ffi/accept_calls.h"
#include "lorq-ffi/bridge.h"
#include "lorq-ffi/check_numbers.h"
#include "lorq-ffi/handle_store.h"
#include "lorq-ffi/roads.h"
#include "lorq-ffi/runtime.h"
#include "lorq-runtime/server/accept.h"

namespace lorq::ffi {

namespace {

// The shared answer of wait, when its time-out passes first, and of claim, when the slot is still
// pending. Both leave the entry in the store, so the same handle can be tried again.
constexpr lorq_status status_still_pending = make_status(LORQ_STATUS_NOT_READY, LORQ_CATEGORY_PROTOCOL, 0, check_pending);

constexpr lorq_status state_status(std::uint32_t check) {
  return make_status(LORQ_STATUS_INVALID_STATE, LORQ_CATEGORY_LIFECYCLE, 0, check);
}

// The Session entry of an admitted session of the bound server `server`.
SessionEntry session_entry(std::shared_ptr<ServerSession> session, const lorq_handle& server) {
  SessionEntry entry;
  entry.profile = session->open_record().requested_profile;
  entry.session_id = session->session_id();
  entry.schema_id = session->open_record().schema_id;
  entry.schema_version = session->open_record().schema_version;
  entry.connection = server;
  // Moved last, because the lines above still read through `session`, which is null after the
  // move.
  entry.object = std::move(session);
  return entry;
}

// Hands back a copy of the entry's PendingAccept, so that server_accept_wait can drop the store
// lock and still reach the slot.
StatusResult<PendingAccept> resolve_pending_accept(HandleStore& store, const lorq_handle& handle) {
  auto entry = store.lookup<PendingAcceptEntry>(handle);
  if (!entry) return unexpected(invalid_handle_status(pending_accept_kind));
  return (*entry)->accept;
}

}  // namespace

// The caller chooses the id and generation of the new session's handle, and zero is refused for
// either. The server is looked up first, the accept then runs as one bridged task, and the last
// step enters its session in the store.
lorq_status server_accept(const Context& ctx, const lorq_accept_params& params, lorq_handle* out) {
  if (out == nullptr || params.id == 0 || params.generation == 0) return argument_status(check_accept);
  return bridged_road(
      ctx, [&](HandleStore& store) { return store.bound_server(params.source); },
      [&](std::shared_ptr<ServerRuntime> server) {
        // The null write home fits a task that writes on no existing session. A time-out of 0
        // means 30000 ms here.
        return run_on_transport_runtime(
            [server]() -> asio::awaitable<RuntimeResult<std::shared_ptr<ServerSession>>> {
              auto session = co_await ServerRuntime::accept(server);
              if (!session) co_return session;
              co_return owned_by_runtime(std::move(*session));
            },
            params.timeout_ms, WriteHomePtr{});
      },
      [&](HandleStore& store, std::shared_ptr<ServerSession>& session) -> lorq_status {
        // A refused entry takes the admitted session with it, dropped after the store unlocks; so
        // does a server closed while the accept waited.
        if (auto still = store.bound_server(params.source); !still) return still.error();
        const lorq_handle handle = make_handle(HandleKind::Session, params.id, params.generation);
        auto inserted = store.insert_handle(handle, session_entry(std::move(session), params.source));
        // `*out` is written only after the insert succeeds, so a failed call leaves the caller's
        // handle as it was.
        if (!is_ok(inserted)) return inserted;
        *out = handle;
        return status_ok;
      });
}

// Starts an accept whose outcome is collected later through the returned handle. A nonzero
// time-out is refused, since the time to wait is given to server_accept_wait.
lorq_status server_accept_begin(const Context& ctx, const lorq_accept_params& params, lorq_handle* out) {
  if (out == nullptr || params.id == 0 || params.generation == 0 || params.timeout_ms != 0)
    return argument_status(check_begin);
  *out = lorq_handle{};
  // Taken before the store lock: the runtime slot's lock is never nested inside it.
  const FfiRuntime::Handle runtime = ctx.runtime();

  auto store = ctx.handles.lock();
  auto server = store->bound_server(params.source);
  if (!server) return server.error();
  // One pending accept per server, and one per id whatever its generation: with id 7, generation 1
  // in the store, id 7, generation 2 is refused. Checked before the accept starts, so a refusal
  // leaves nothing running.
  if (store->find_pending_accept(params.source) ||
      store->entries().contains(HandleStore::Key{pending_accept_kind, params.id}))
    return state_status(check_begin);

  PendingAcceptEntry entry;
  // The claim receives only the pending accept's handle, so the entry keeps the runtime and the
  // server that it will need for the session.
  entry.runtime = runtime;
  entry.server = params.source;
  entry.accept = start_pending_accept(std::move(*server), runtime.executor());
  const lorq_handle handle = make_handle(HandleKind::PendingAccept, params.id, params.generation);
  if (auto inserted = store->insert_handle(handle, std::move(entry)); !is_ok(inserted)) return inserted;
  *out = handle;
  return status_ok;
}

// Only observes the slot: on success the session is still there, for server_accept_claim to take,
// and the entry stays in the store.
lorq_status server_accept_wait(const Context& ctx, const lorq_accept_wait_params& params) {
  if (params.reserved != 0) return argument_status(check_wait);
  PendingAccept pending;
  {
    // The lock covers the lookup alone. Held through the wait below, it would keep other calls out
    // of the store for up to the whole time-out, the claim and the release included.
    auto store = ctx.handles.lock();
    auto resolved = resolve_pending_accept(*store, params.pending_accept);
    if (!resolved) return resolved.error();
    pending = std::move(*resolved);
  }
  const std::uint32_t timeout_ms = params.timeout_ms == 0 ? default_timeout_ms : params.timeout_ms;
  switch (pending.slot->wait_for(std::chrono::milliseconds(timeout_ms))) {
    case PendingAcceptState::Ready: return status_ok;
    case PendingAcceptState::Failed: {
      auto failure = pending.slot->failure();
      if (!failure) return state_status(check_wait_state);  // released meanwhile
      return to_status(std::move(*failure));
    }
    case PendingAcceptState::Pending: return status_still_pending;
    case PendingAcceptState::Claimed:
    case PendingAcceptState::Released: break;
  }
  return state_status(check_wait_state);
}

// `params.source` names the pending accept here, not the server as in server_accept and
// server_accept_begin; id and generation are for the new session.
lorq_status server_accept_claim(const Context& ctx, const lorq_accept_params& params, lorq_accepted_session* out) {
  if (out == nullptr || params.id == 0 || params.generation == 0 || params.timeout_ms != 0)
    return argument_status(check_claim);
  *out = lorq_accepted_session{};

  // Every step under the store lock, so that the session taken out of the slot is in the store
  // before anyone else can look.
  auto store = ctx.handles.lock();
  // Checked before the slot is claimed, so that an id already in use does not cost the caller the
  // waiting session.
  if (store->entries().contains(HandleStore::Key{session_kind, params.id})) return state_status(check_claim);
  auto entry = store->lookup<PendingAcceptEntry>(params.source);
  if (!entry) return invalid_handle_status(pending_accept_kind);
  const PendingAccept pending = (*entry)->accept;
  const lorq_handle server = (*entry)->server;
  const std::optional<FfiRuntime::Handle> runtime = (*entry)->runtime;

  auto claimed = pending.slot->claim();
  // None of these returns removes the pending accept's entry, so its handle stays in the store
  // after a failure too.
  if (!claimed) {
    switch (claimed.error()) {
      case PendingAcceptState::Failed: {
        auto failure = pending.slot->failure();
        if (!failure) return state_status(check_claim_state);
        return to_status(std::move(*failure));
      }
      case PendingAcceptState::Pending: return status_still_pending;
      default: return state_status(check_claim_state);
    }
  }
  std::shared_ptr<ServerSession> session = std::move(*claimed);
  // Uses the runtime recorded when the accept began, as the context's current one may be another
  // by now.
  if (runtime) session = tie_to_runtime(std::move(session), *runtime);
  // Read now, because `session` is moved into its store entry below.
  const auto transport_kind = static_cast<std::uint32_t>(session->transport_kind());

  const lorq_handle handle = make_handle(HandleKind::Session, params.id, params.generation);
  if (auto inserted = store->insert_handle(handle, session_entry(std::move(session), server)); !is_ok(inserted))
    return inserted;
  // The session goes in before the pending accept comes out. If the removal fails, the session's
  // entry is taken back, so no handle stays in the store that the caller was never given.
  if (auto removed = store->remove_handle(params.source, HandleKind::PendingAccept); !is_ok(removed)) {
    (void)store->remove_handle(handle, HandleKind::Session);
    return removed;
  }
  out->session = handle;
  out->transport_kind = transport_kind;
  out->reserved = 0;
  return status_ok;
}

// Runs under the store lock, as the whole claim does, so when both are called at once one finishes
// before the other starts.
lorq_status server_accept_release(const Context& ctx, const lorq_handle& pending_accept) {
  auto store = ctx.handles.lock();
  return store->remove_pending_accept(pending_accept);
}

}  // namespace lorq::ffi
