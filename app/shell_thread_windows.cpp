#include "app/shell_thread.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <objbase.h>

namespace app {

ShellThreadScope::ShellThreadScope()
{
    // S_FALSE (already initialised the same way) still counts and must be
    // balanced; RPC_E_CHANGED_MODE leaves the thread's own set-up alone.
    m_initialised = SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE));
}

ShellThreadScope::~ShellThreadScope()
{
    if (m_initialised)
        ::CoUninitialize();
}

}  // namespace app
