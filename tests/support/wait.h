// Waiting for what a running program does: a condition polled until it holds
// or a limit that only a hang trips.
#pragma once

#include <chrono>
#include <thread>

namespace launcher::testing {

inline constexpr std::chrono::milliseconds kHangLimit = std::chrono::seconds(120);

// Polls `done` every 20 ms; its last answer once `limit` has passed.
template <class Done>
bool wait_until(Done done, std::chrono::milliseconds limit = kHangLimit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

}  // namespace launcher::testing
