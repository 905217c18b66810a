#pragma once

#include <functional>

namespace common {

// Runs `work` on a new detached thread that nobody joins. Returns false when
// the system refuses to start the thread; `work` has then not run. An
// exception escaping `work` ends that worker only, never the program, with
// the diagnostic line "Worker ended by an exception: " + its what() (the
// line without ": ..." when it is no std::exception).
[[nodiscard]] bool startWorker(std::function<void()> work);

}  // namespace common
