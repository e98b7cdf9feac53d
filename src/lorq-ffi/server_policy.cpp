/*
 * Asks the host whether to admit a session and suspends the evaluation until the answer arrives.
 * The evaluation puts the sending end of a one-shot channel in a process-wide map under a new id,
 * calls the host, and waits on the receiving end; a completion looks up the id, takes the sender
 * out and sends the decision through it. Registration has to come before the callback, since the
 * host may complete the request from inside it. Whoever removes an entry under the lock owns its
 * sender, so a request gets at most one answer.
 */
#include "lorq-ffi/check_numbers.h"
#include "lorq-ffi/server_policy.h"

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "lorq-core/invariant.h"
#include "lorq-core/session_messages.h"
#include "lorq-core/utf8.h"
#include "lorq-ffi/poison_mutex.h"
#include "lorq-ffi/runtime.h"
#include "lorq-ffi/status.h"
#include "lorq-runtime/sync/oneshot.h"

namespace lorq::ffi {

namespace {

using DecisionSender = sync::OneShotSender<PolicyDecision>;

// An entry means that the request has not been answered or withdrawn; the mutex guards the map and
// nothing else.
struct RequestMap {
  PoisonMutex mutex;
  std::map<std::uint64_t, DecisionSender> requests;
};

RequestMap& request_map() {
  // Allocated once and never freed, so threads still running during process exit do not meet a
  // destroyed map.
  static RequestMap* map = new RequestMap();
  return *map;
}

std::atomic<std::uint64_t>& request_counter() {
  static std::atomic<std::uint64_t> counter{0};
  return counter;
}

void check_not_poisoned(const PoisonMutex::Guard& guard) {
  if (guard.poisoned()) fatal("FFI server policy request lock should not be poisoned");
}

PolicyDecision rejection(std::string diagnostic) {
  PolicyDecision decision;
  decision.accept = false;
  decision.code = policy_reject_code;
  decision.diagnostic = std::move(diagnostic);
  return decision;
}

// A fresh id with its sender in the map.
std::uint64_t register_request(DecisionSender sender) {
  RequestMap& map = request_map();
  for (;;) {
    // The counter only has to hand out different numbers, so relaxed order is enough; the mutex
    // orders access to the map.
    const std::uint64_t id = request_counter().fetch_add(1, std::memory_order_relaxed);
    // The counter starts at 0, so the first pass is skipped and the first id is 1. Zero is kept to
    // mean no request.
    if (id == 0) continue;
    PoisonMutex::Guard guard(map.mutex);
    check_not_poisoned(guard);
    // Possible only after the counter has wrapped round to an id that is still waiting; the loop
    // then tries the next one.
    if (map.requests.contains(id)) continue;
    map.requests.emplace(id, std::move(sender));
    return id;
  }
}

// Takes the request out when its evaluation ends, however it ends.
struct RequestRegistration {
  std::uint64_t id = 0;
  // After a normal completion the entry is already gone and the removal does nothing. It matters
  // when the callback fails or the wait is abandoned.
  ~RequestRegistration() {
    if (id != 0) remove_policy_request(id);
  }
};

}  // namespace

void remove_policy_request(std::uint64_t request_id) {
  // Declared outside the locked block so that the sender is destroyed after the mutex is released.
  std::optional<DecisionSender> removed;
  {
    RequestMap& map = request_map();
    PoisonMutex::Guard guard(map.mutex);
    check_not_poisoned(guard);
    auto found = map.requests.find(request_id);
    if (found == map.requests.end()) return;
    removed.emplace(std::move(found->second));
    map.requests.erase(found);
  }
  // Dropped unanswered after unlocking: its evaluation wakes with "cancelled".
}

std::size_t live_policy_request_count() {
  RequestMap& map = request_map();
  PoisonMutex::Guard guard(map.mutex);
    check_not_poisoned(guard);
  return map.requests.size();
}

asio::awaitable<PolicyDecision> HostPolicy::evaluate(SessionOpen open) {
  // Stops asio from throwing at a later co_await when the coroutine is cancelled, so the receive
  // can return empty and become a rejection.
  co_await asio::this_coro::throw_if_cancelled(false);
  auto encoded = encode_session_open(open);
  if (!encoded) co_return rejection("failed to encode session policy input: " + encoded.error().to_string());
  // Lives in the coroutine's frame, so the view given to the host is good only while this
  // evaluation lasts.
  const codec::Encoded<SessionOpenCodec> input = *encoded;

  auto [sender, receiver] = sync::make_oneshot<PolicyDecision>();
  RequestRegistration registration{register_request(std::move(sender))};

  const lorq_bytes view{input.data(), input.size()};
  // The host's callback runs on this worker and may block there.
  const std::int32_t begun = [&] {
    const FfiRuntime::BlockingWait blocking;
    return begin_(user_data_, registration.id, view);
  }();
  // The entry is removed on the way out, so a later completion of this id is refused as unknown.
  // The status is printed unsigned: -1 appears as 4294967295.
  if (begun != 0) {
    co_return rejection("server policy begin callback failed with status " +
                        std::to_string(static_cast<std::uint32_t>(begun)));
  }

  auto decision = co_await receiver.recv();
  if (decision) co_return std::move(*decision);
  co_return rejection("server policy request was cancelled before completion");
}

lorq_status server_policy_complete(const lorq_server_policy_completion& completion) {
  const bool reserved_clear =
      completion.reserved[0] == 0 && completion.reserved[1] == 0 && completion.reserved[2] == 0;
  // Accepting needs a reject code of 0 and rejecting needs a non-zero one: accept 1 with code 5
  // fails, and so does accept 0 with code 0.
  const bool codes_agree = completion.accept == 1 ? completion.reject_code == 0 : completion.reject_code != 0;
  if (completion.request_id == 0 || completion.accept > 1 || !reserved_clear ||
      (completion.diagnostic.ptr == nullptr && completion.diagnostic.len != 0) || !codes_agree)
    return argument_status(check_completion);

  PolicyDecision decision;
  decision.accept = completion.accept == 1;
  // An accepting completion's diagnostic is checked for a null pointer but not passed on.
  if (!decision.accept) {
    decision.code = completion.reject_code;
    decision.diagnostic = completion.diagnostic.len == 0
                              ? std::string()
                              : utf8_lossy(Bytes(completion.diagnostic.ptr,
                                                 static_cast<std::size_t>(completion.diagnostic.len)));
  }

  // Taking the sender out under the lock settles races: of two completions for one id, the second
  // finds nothing and gets check_request_unknown.
  std::optional<DecisionSender> sender;
  {
    RequestMap& map = request_map();
    PoisonMutex::Guard guard(map.mutex);
    check_not_poisoned(guard);
    auto found = map.requests.find(completion.request_id);
    if (found == map.requests.end())
      return make_status(LORQ_STATUS_INVALID_STATE, LORQ_CATEGORY_LIFECYCLE, 0, check_request_unknown);
    sender.emplace(std::move(found->second));
    map.requests.erase(found);
  }
  // Fails if the evaluation went away after its entry was taken out, hence a different check
  // number from an unknown id. The lock is already released when the waiter is woken.
  if (!sender->send(std::move(decision)))
    return make_status(LORQ_STATUS_INVALID_STATE, LORQ_CATEGORY_LIFECYCLE, 0, check_request_gone);
  return status_ok;
}

}  // namespace lorq::ffi
