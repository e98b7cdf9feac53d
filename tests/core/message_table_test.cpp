#include <gtest/gtest.h>

#include "lorq-core/message_table.h"

// Named, so its helpers keep to themselves inside a unity batch.
namespace message_table_test {

using namespace lorq;

// The pump holds CACHE_PUT and CACHE_ACK by their rows, and four valid codes without a row;
// nothing else, named or not.
TEST(MessageTable, ServerPumpHoldsTwoNamedTypesAndFourUnnamedCodes) {
  for (unsigned code = 0; code < 256; ++code) {
    const bool held = code == 3 || code == 20 || code == 21 || code == 27 || code == 32 || code == 33;
    EXPECT_EQ(held_by_server_pump(static_cast<std::uint8_t>(code)), held) << code;
  }
}

}  // namespace message_table_test
