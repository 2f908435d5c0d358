// Tests wait on observable state: poll a condition with a generous deadline
// rather than sleep a fixed time, so that a loaded machine only makes them
// slower, never wrong.
#pragma once

#include <chrono>
#include <thread>

namespace vrn::test {

// Polls `condition` every `poll` until it holds (true) or `limit` has passed
// (false). The condition is checked once more after the last pause.
template <class Condition>
bool eventually(Condition condition,
                std::chrono::milliseconds limit = std::chrono::milliseconds(3000),
                std::chrono::milliseconds poll = std::chrono::milliseconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

}  // namespace vrn::test
