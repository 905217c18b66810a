#include "common/sleeper.h"

#include <thread>

namespace common {

Sleeper realSleeper()
{
    return [](std::chrono::seconds wait) { std::this_thread::sleep_for(wait); };
}

}  // namespace common
