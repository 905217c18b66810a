#pragma once

#include <functional>

namespace app {

// Runs `step` to its end on a worker of its own while the calling thread,
// the GUI thread, goes on handling its events with user input held back
// (QEventLoop::ExcludeUserInputEvents): the window paints, posted work and
// timers run, and the window system gets its answers, so the window is
// never reported as not responding; clicks and keys wait until this
// returns. Returns once `step` has ended. When the system refuses the
// worker, `step` runs on the calling thread instead. Needs a running
// QApplication; the GUI thread only.
void waitAnswering(const std::function<void()>& step);

}  // namespace app
