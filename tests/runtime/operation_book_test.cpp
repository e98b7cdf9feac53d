#include <gtest/gtest.h>

#include "lorq-runtime/operation_book.h"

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
  EXPECT_EQ(book.live_operations(), (std::map<std::uint64_t, std::uint32_t>{{9, 5}}));
  EXPECT_TRUE(book.was_submitted(7));
  EXPECT_FALSE(book.was_submitted(42));
  EXPECT_EQ(book.highest_operation_id(), 9u);

  // A retired operation's frame may carry a new one.
  book.bind(4, 3);
  EXPECT_EQ(book.operation_of(3), 4u);
  EXPECT_EQ(book.highest_operation_id(), 9u);
}

}  // namespace operation_book_test
