#pragma once

namespace app {

// Makes the calling thread fit for Shell calls for as long as it lives.
// Windows: ShellExecute may hand the request to Shell extensions activated
// through COM, so COM must be initialised on the thread, single-threaded
// apartment, without OLE1 DDE (as Microsoft's ShellExecute documentation
// asks); the scope initialises it and undoes exactly what it did. A thread
// whose COM is already set up in another mode is left as it is. Elsewhere
// nothing needs doing. One file per platform: shell_thread_windows.cpp,
// shell_thread_other.cpp.
class ShellThreadScope {
public:
    ShellThreadScope();
    ~ShellThreadScope();
    ShellThreadScope(const ShellThreadScope&) = delete;
    ShellThreadScope& operator=(const ShellThreadScope&) = delete;

private:
    bool m_initialised = false;
};

}  // namespace app
