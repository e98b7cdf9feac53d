// The await exports: batches of events from a client or a server session.
#include <algorithm>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "lorq-core/invariant.h"
#include "lorq-ffi/await_calls.h"
#include "lorq-ffi/bridge.h"
#include "lorq-ffi/check_numbers.h"
#include "lorq-ffi/event_records.h"
#include "lorq-ffi/thread_spare.h"

namespace lorq::ffi {

namespace {

constexpr std::uint32_t default_batch = 16;
// The wait for each event of a batch after the first.
constexpr std::uint32_t follow_up_timeout_ms = 1;

// The client side of a batch: the session's next event, which takes the session's own lock, the connection
// resolved again for every event's record.
struct ClientForm {
  static constexpr SessionRole role = SessionRole::Client;
  static constexpr bool resolve_each_event = true;
  using Object = std::shared_ptr<ClientSession>;

  static StatusResult<Object> object(HandleStore& store, const lorq_handle& session) {
    return store.client_session(session);
  }
  static auto next(const Object& session) {
    return [session]() { return session->next_event(); };
  }
  static StatusResult<lorq_event> packet_record(HandleStore& store, const EventSession& session, WireEvent event) {
    return client_packet_record(store, session, std::move(event));
  }
};

// The server side: the event pump, which takes the session's own lock.
struct ServerForm {
  static constexpr SessionRole role = SessionRole::Server;
  static constexpr bool resolve_each_event = false;
  using Object = std::shared_ptr<ServerSession>;

  static StatusResult<Object> object(HandleStore& store, const lorq_handle& session) {
    return store.server_session(session);
  }
  static auto next(const Object& session) {
    return [session]() { return session->next_event(); };
  }
  static StatusResult<lorq_event> packet_record(HandleStore& store, const EventSession& session, WireEvent event) {
    return server_packet_record(store, session, std::move(event));
  }
};

StatusResult<lorq_event> make_record(HandleStore& store, SessionRole role, const EventSession& session,
                                     RuntimeEvent event,
                                     StatusResult<lorq_event> (*packet_record)(HandleStore&, const EventSession&,
                                                                               WireEvent)) {
  if (auto* local = std::get_if<LocalLifecycleEvent>(&event))
    return local_lifecycle_record(store, session.session, role, local->operation_id, local->state);
  return packet_record(store, session, std::get<WireEvent>(std::move(event)));
}

template <class Form>
lorq_status await_batch(const Context& ctx, const lorq_await_params& params, lorq_event* events,
                        std::uint64_t capacity, std::uint64_t* count) {
  if (count == nullptr) return argument_status(check_count);
  if (events == nullptr || capacity == 0) return argument_status(check_events);
  if (params.reserved0 != 0 || params.reserved1 != 0) return argument_status(check_await_reserved);
  const std::uint64_t batch = std::min<std::uint64_t>(params.max_events == 0 ? default_batch : params.max_events, capacity);
  *count = 0;

  typename Form::Object object;
  StatusResult<EventSession> session = unexpected(invalid_handle_status(session_kind));
  {
    auto store = ctx.handles.lock();
    auto resolved = Form::object(*store, params.session);
    if (!resolved) return resolved.error();
    object = std::move(*resolved);
    if (!Form::resolve_each_event) session = resolve_event_session(*store, params.session, Form::role);
  }
  if (!Form::resolve_each_event && !session) return session.error();

  // The whole batch is one task: each event is one step of it, under its own time-out. The task
  // only takes the events; their records, and every other use of the handle store, are made
  // here, so no worker of the runtime waits for the store's lock.
  // In a list the thread keeps, which a batch larger than the default lets go.
  ThreadSpareList<RuntimeEvent, default_batch> list;
  std::vector<RuntimeEvent>& taken = list.items();
  taken.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(batch, default_batch)));
  const std::uint32_t first_timeout_ms = params.timeout_ms;
  auto body = [object = std::move(object), batch, first_timeout_ms,
               &taken](BridgeSteps<void>& steps) mutable -> asio::awaitable<StatusResult<void>> {
    for (std::uint64_t i = 0; i < batch; ++i) {
      auto next = Form::next(object);
      auto event = co_await steps.run(std::move(next), i == 0 ? first_timeout_ms : follow_up_timeout_ms);
      if (!event) {
        // A later event that does not come in time ends the batch as it stands.
        if (i > 0 && !steps.abandoned() && event.error().code == LORQ_STATUS_NOT_READY) co_return StatusResult<void>{};
        co_return unexpected(event.error());
      }
      taken.push_back(std::move(*event));
    }
    co_return StatusResult<void>{};
  };
  // An await writes nothing: its task has no use for the session's write home, and would only
  // queue there behind the writes of the connection's other sessions.
  auto outcome = run_steps_on_transport_runtime<void>(WriteHomePtr{}, std::move(body));
  // The events taken before a failure are delivered with it.
  for (std::size_t i = 0; i < taken.size(); ++i) {
    if (Form::resolve_each_event) {
      auto store = ctx.handles.lock();
      session = resolve_event_session(*store, params.session, Form::role);
      if (!session) return session.error();
    }
    auto record = make_record(ctx.handles, Form::role, *session, std::move(taken[i]), &Form::packet_record);
    if (!record) return record.error();
    events[i] = *record;
    *count = i + 1;
  }
  return outcome ? status_ok : outcome.error();
}

}  // namespace

lorq_status client_await_events(const Context& ctx, const lorq_await_params& params, lorq_event* events,
                                std::uint64_t capacity, std::uint64_t* count) {
  return await_batch<ClientForm>(ctx, params, events, capacity, count);
}

lorq_status server_await_events(const Context& ctx, const lorq_await_params& params, lorq_event* events,
                                std::uint64_t capacity, std::uint64_t* count) {
  return await_batch<ServerForm>(ctx, params, events, capacity, count);
}

lorq_status client_await_event(const Context& ctx, const lorq_handle& session, lorq_event_result* out) {
  if (out == nullptr) return argument_status(check_await_output);
  lorq_await_params params{};
  params.session = session;
  params.max_events = 1;
  params.timeout_ms = 0;
  lorq_event event{};
  std::uint64_t count = 0;
  const lorq_status status = client_await_events(ctx, params, &event, 1, &count);
  *out = lorq_event_result{};
  out->status = status;
  out->has_event = count == 1 ? 1 : 0;
  if (count == 1) out->event = event;
  return status;
}

}  // namespace lorq::ffi
