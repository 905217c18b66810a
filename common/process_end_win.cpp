#include "common/process_end.h"

#include <cstdlib>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace common {

void endProcessNow(int code)
{
    // ExitProcess (which std::_Exit is here) kills the other threads
    // wherever they are and then runs every DLL's detach code; one that
    // waits for a lock a killed thread held, or for a pool whose threads are
    // gone, never returns. TerminateProcess runs no code of this process.
    ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(code));
    // Not reached: terminating the own process does not return.
    std::_Exit(code);
}

}  // namespace common
