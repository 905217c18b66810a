#pragma once

#include <chrono>
#include <functional>

namespace common {

// How a background loop waits. The program sleeps for real; tests pass one
// that records the wait and returns at once.
using Sleeper = std::function<void(std::chrono::seconds)>;

Sleeper realSleeper();

}  // namespace common
