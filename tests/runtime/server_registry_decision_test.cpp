/*
 * Checks the choice a session open leads to: a new id, a resumed record with its high water, or a
 * refusal code. The table is filled once under the lock, and each case passes the locked view, the
 * open, the presented token, a fixed time and the avoided ids to the decision. Cases share the
 * table, which works only because deciding changes nothing; the last check guards that for the
 * reservations.
 */
#include <gtest/gtest.h>

#include <set>
#include <string_view>

#include "lorq-runtime/server/admission.h"

// Named, so its helpers keep to themselves inside a unity batch.
namespace server_registry_decision_test {

using namespace lorq;

// A fixed time passed in by the caller, so the expiry edge can be hit to the millisecond.
constexpr std::uint64_t now = 1000;

ByteVector token(std::string_view text) { return ByteVector(text.begin(), text.end()); }

// Owner is 1 throughout, since these cases do not vary it. The token length is derived from the
// token so that the two cannot disagree.
ServerSessionRecord kept(std::uint32_t id, bool resumable, bool attached, std::uint64_t expiry,
                         std::string_view resume_token = "", std::uint64_t high_water = 0) {
  ServerSessionRecord r;
  r.session_id = id;
  r.owner = 1;
  r.resumable = resumable;
  r.attached = attached;
  r.expiry = expiry;
  r.resume_token = token(resume_token);
  r.token_length = static_cast<std::uint32_t>(r.resume_token.size());
  r.high_water = high_water;
  return r;
}

// The registry decision alone, over one table: 1 attached; 2 detached and resumable; 3 the same
// but expired a millisecond ago (no sweep ran); 4 detached without resumption; 5 resumable and
// reserved by an admission on another connection.
TEST(ServerRegistryDecision, ChoosesResumesOrRefusesFromTheTableAlone) {
  ServerSessionRegistry registry;
  {
    // The inner scope ends this guard's life before the cases below take the lock again.
    auto locked = *registry.lock();
    locked.insert(kept(1, true, true, now, "abc"));
    // Expiry equal to now still counts as alive, so this record can be resumed, and its 77 must
    // come back in the decision.
    locked.insert(kept(2, true, false, now, "abc", 77));
    locked.insert(kept(3, true, false, now - 1, "abc"));
    locked.insert(kept(4, false, false, now));
    locked.insert(kept(5, true, false, now, "abc"));
    locked.reserve(5);
  }
  struct Case {
    const char* name;
    std::uint32_t requested;
    std::string_view presented;  // empty: no token
    std::set<std::uint32_t> avoided;
    RegistryDecision expected;
  };
  const auto chosen = [](std::uint32_t id, std::uint64_t high_water = 0) {
    return RegistryDecision{id, high_water, std::nullopt};
  };
  // A refusal carries id 0 and high water 0, so nothing of the record it failed on leaks into the
  // result.
  const auto refused = [](std::uint32_t code) { return RegistryDecision{0, 0, code}; };
  // Ids 1 to 5 are occupied, hence 6 as the first free one, and 8 once 6 and 7 are avoided. The
  // expired record 3 still occupies its id. Without a token an occupied id is a capacity error;
  // with a token every failure gives the same resume error, whatever the cause.
  const Case cases[] = {
      {"first free id", 0, "", {}, chosen(6)},
      {"past the ids this connection had", 0, "", {6, 7}, chosen(8)},
      {"a free requested id", 9, "", {}, chosen(9)},
      {"a requested id kept detached", 2, "", {}, refused(session_error_capacity_exceeded)},
      {"a requested id reserved", 5, "", {}, refused(session_error_capacity_exceeded)},
      {"resume with the token", 2, "abc", {}, chosen(2, 77)},
      {"resume with another token", 2, "abd", {}, refused(session_error_resume_rejected)},
      {"resume with a shorter token", 2, "ab", {}, refused(session_error_resume_rejected)},
      {"resume an attached record", 1, "abc", {}, refused(session_error_resume_rejected)},
      {"resume an expired record", 3, "abc", {}, refused(session_error_resume_rejected)},
      {"resume a record without resumption", 4, "abc", {}, refused(session_error_resume_rejected)},
      {"resume a reserved record", 5, "abc", {}, refused(session_error_resume_rejected)},
      {"resume an unknown id", 9, "abc", {}, refused(session_error_resume_rejected)},
  };
  for (const auto& c : cases) {
    SessionOpen open;
    open.requested_session_id = c.requested;
    open.resume_token_bytes = static_cast<std::uint32_t>(c.presented.size());
    const ByteVector presented = token(c.presented);
    auto locked = *registry.lock();
    EXPECT_EQ(decide_registry(locked, open, presented, now, c.avoided), c.expected) << c.name;
  }
  // Deciding reserved nothing.
  EXPECT_EQ((*registry.lock()).reserved(), std::set<std::uint32_t>{5});
}

}  // namespace server_registry_decision_test
