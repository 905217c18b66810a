#pragma once

// Ending this process at once, with no teardown of any kind: no static
// destructors, no exit handlers and, on Windows, no DLL detach code (Qt's
// among them). Workers are never joined, so teardown could meet objects a
// running worker still uses, or wait for a lock a killed thread held.
// process_end_posix.cpp, process_end_win.cpp.
namespace common {

// Ends the process with exit code `code`; buffered standard output is not
// flushed, so flush it first. Windows: TerminateProcess on this process
// (std::_Exit is ExitProcess there, which still runs every DLL's detach
// code); elsewhere std::_Exit.
[[noreturn]] void endProcessNow(int code);

}  // namespace common
