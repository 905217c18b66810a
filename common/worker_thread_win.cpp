#include "common/worker_thread.h"

#include <windows.h>

#include <process.h>

#include <cstdint>
#include <memory>
#include <new>
#include <utility>

namespace common::detail {
namespace {

unsigned __stdcall runThread(void* argument)
{
    const std::unique_ptr<std::function<void()>> run(static_cast<std::function<void()>*>(argument));
    (*run)();
    return 0;
}

}  // namespace

// The thread comes from the C runtime's _beginthreadex, not std::thread:
// mingw's std::thread goes through its pthreads layer, and there, with
// hundreds of short workers that run Qt code (each adb run is one), a
// starting thread now and then ran the freed state of another and crashed
// the program. The C runtime's own thread start keeps nothing between
// threads. The handle is closed at once: nobody waits for the thread.
bool startDetachedThread(std::function<void()> run)
{
    auto* held = new (std::nothrow) std::function<void()>(std::move(run));
    if (!held)
        return false;
    const std::uintptr_t thread = _beginthreadex(nullptr, 0, runThread, held, 0, nullptr);
    if (thread == 0) {
        delete held;
        return false;
    }
    CloseHandle(reinterpret_cast<HANDLE>(thread));
    return true;
}

}  // namespace common::detail
