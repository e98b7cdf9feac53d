#include <gtest/gtest.h>

#include "lorq-runtime/operation_book.h"

#include <cstdint>
#include <limits>
#include <set>
#include <vector>

namespace operation_book_test {

using namespace lorq;

TEST(OperationBook, RetiringForgetsBothDirectionsAndItsStatesButNotTheSubmittedId) {
  OperationBook book;
  book.bind(7, 3);
  book.bind(9, 5);
  book.record_state(7, OperationState::Cancelled);
  book.request_state(7, OperationState::Failed);
  book.request_state(9, OperationState::Cancelled);
  EXPECT_EQ(book.frame_of(7), 3u);
  EXPECT_EQ(book.operation_of(5), 9u);
  EXPECT_TRUE(book.recorded_terminal(7));
  EXPECT_FALSE(book.recorded_terminal(9));

  book.retire(7);
  book.retire(7);   // no longer live: nothing
  book.retire(42);  // never bound: nothing
  EXPECT_FALSE(book.is_live(7));
  EXPECT_FALSE(book.is_bound(3));
  EXPECT_FALSE(book.recorded_state(7));
  EXPECT_FALSE(book.requested_state(7));
  EXPECT_EQ(book.requested_state(9), OperationState::Cancelled);
  EXPECT_EQ(book.live_operations(), (OperationBook::Frames{{9, 5}}));
  EXPECT_TRUE(book.was_submitted(7));
  EXPECT_FALSE(book.was_submitted(42));
  EXPECT_EQ(book.highest_operation_id(), 9u);

  // A retired operation's frame may carry a new one.
  book.bind(4, 3);
  EXPECT_EQ(book.operation_of(3), 4u);
  EXPECT_EQ(book.highest_operation_id(), 9u);
}

// A second binding of a live operation or of a bound frame is a broken invariant, whether its
// id is the highest or a lower one.
TEST(OperationBook, BindingTwiceEndsTheProcess) {
  const auto bound = [] {
    OperationBook book;
    book.bind(7, 3);
    book.bind(9, 5);
    return book;
  };
  const char* const text = "operation book binds a frame or an operation twice";
  EXPECT_DEATH(bound().bind(9, 6), text);
  EXPECT_DEATH(bound().bind(7, 6), text);
  EXPECT_DEATH(bound().bind(10, 5), text);
  EXPECT_DEATH(bound().bind(10, 3), text);
  EXPECT_DEATH(bound().bind(1, 5), text);
}

// Every order of insertion answers as a plain set would, and ranges that come to touch merge.
TEST(OperationIdSet, AnswersAsASetAndMergesTouchingRanges) {
  constexpr std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* name;
    std::vector<std::uint64_t> ids;
    std::size_t ranges;
  };
  const Case cases[] = {
      {"ascending", {1, 2, 3, 4, 5}, 1},
      {"descending", {5, 4, 3, 2, 1}, 1},
      {"a gap filled last", {1, 2, 4, 5, 3}, 1},
      {"gaps left", {1, 3, 5, 7}, 4},
      {"repeats", {2, 2, 3, 3, 2}, 1},
      {"joined from both sides", {10, 12, 11, 20, 30, 21, 29}, 3},
      {"at the top of the range", {top, top - 1, 1, 0}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OperationIdSet set;
    std::set<std::uint64_t> plain;
    for (std::uint64_t id : c.ids) {
      set.insert(id);
      plain.insert(id);
    }
    EXPECT_EQ(set.range_count(), c.ranges);
    for (std::uint64_t id : plain) {
      for (std::uint64_t probe : {id - 1, id, id + 1}) EXPECT_EQ(set.contains(probe), plain.contains(probe)) << probe;
    }
  }
}

}  // namespace operation_book_test
