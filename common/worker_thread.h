#pragma once

#include <functional>

namespace common::detail {

// Starts `run` on a new thread that nobody joins; false when the system
// refuses the thread, and `run` has then not run. One file per platform:
// worker_thread_posix.cpp, worker_thread_win.cpp.
bool startDetachedThread(std::function<void()> run);

}  // namespace common::detail
