// Polls a condition that another thread makes true, for at most five seconds.
#pragma once

#include <chrono>
#include <thread>

namespace lorq::test {

template <class Cond>
bool eventually(Cond cond) {
  for (int i = 0; i < 5000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

}  // namespace lorq::test
