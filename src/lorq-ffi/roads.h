// The two roads the bodies of the exports take to the handle store.
//
// The bridged road: `resolve` takes what the operation needs out of the store under its lock (a
// resolve that takes no store names no handle, and runs without the lock); `operate` runs with no
// store lock held, through the bridge when it needs the runtime; `commit` enters the outcome in
// the store under the lock again, an insert or a retirement. The first step that fails gives the
// answer, and the steps after it do not run. `commit` gets the outcome by reference: what it does
// not move into the store is destroyed after the lock is released.
//
// The synchronous road: the out-pointer checked for null, then the entry the handle names looked
// up and acted on, all under the store lock.
#pragma once

#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

#include "lorq-ffi/context.h"
#include "lorq-ffi/status.h"

namespace lorq::ffi {

template <class Resolve, class Operate, class Commit>
lorq_status bridged_road(const Context& ctx, Resolve&& resolve, Operate&& operate, Commit&& commit) {
  auto resolved = [&] {
    if constexpr (std::is_invocable_v<Resolve&, HandleStore&>) {
      auto store = ctx.handles.lock();
      return resolve(*store);
    } else {
      return resolve();
    }
  }();
  if (!resolved) return resolved.error();
  auto outcome = operate(std::move(*resolved));
  if (!outcome) return outcome.error();
  auto store = ctx.handles.lock();
  if constexpr (std::is_void_v<typename decltype(outcome)::value_type>) {
    return commit(*store);
  } else {
    return commit(*store, *outcome);
  }
}

// The commit of a new Connection {1, id, generation} whose object (a client connection or a bound
// server) takes over its transport: the entry inserted, then `take` run on the transport store
// (whose lock nests inside the handle store's), after which the transport's handle is stale; a
// failed take removes the entry again.
template <class Object, class Take>
lorq_status insert_taking_transport(HandleStore& store, std::uint64_t id, std::uint32_t generation,
                                    std::uint32_t transport_kind, std::shared_ptr<Object>& object, Take&& take,
                                    lorq_handle* out) {
  const lorq_handle handle = make_handle(HandleKind::Connection, id, generation);
  ConnectionEntry entry;
  entry.transport_kind = transport_kind;
  entry.object = std::move(object);
  if (auto inserted = store.insert_handle(handle, std::move(entry)); !is_ok(inserted)) return inserted;
  if (auto taken = take(); !taken) {
    (void)store.remove_handle(handle, HandleKind::Connection);
    return taken.error();
  }
  *out = handle;
  return status_ok;
}

// `act(store, entry)` on the entry of E the handle names, under the store lock; the lookup's status
// when there is none.
template <class E, class Act>
lorq_status with_entry(const Context& ctx, const lorq_handle& handle, Act&& act) {
  auto store = ctx.handles.lock();
  auto entry = store->template lookup<E>(handle);
  if (!entry) return entry.error();
  return act(*store, **entry);
}

// Whether none of the out-pointers is null.
template <class... Out>
bool given(Out*... outs) {
  return ((outs != nullptr) && ...);
}

// The same once the out-pointers are `outs_given`: argument_status(null_check) when they are not.
template <class E, class Act>
lorq_status with_entry(const Context& ctx, bool outs_given, std::uint32_t null_check, const lorq_handle& handle,
                       Act&& act) {
  if (!outs_given) return argument_status(null_check);
  return with_entry<E>(ctx, handle, std::forward<Act>(act));
}

}  // namespace lorq::ffi
