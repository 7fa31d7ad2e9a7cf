#pragma once

#include <chrono>
#include <thread>

namespace quarnctl::testing {

// Polls `pred` every 50 ms until it holds or `limit` has passed; asks once more at the end so that a
// condition met during the last sleep still counts.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  for (auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return pred();
}

}  // namespace quarnctl::testing
