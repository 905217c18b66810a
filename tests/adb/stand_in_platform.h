#pragma once

#include <string>
#include <vector>

// The parts of the stand-in adb that differ between Windows and elsewhere:
// stand_in_platform_windows.cpp, stand_in_platform_posix.cpp.

// Makes standard output and error pass bytes unchanged (Windows would turn
// "\n" into "\r\n" in text mode).
void useBinaryOutput();

// Windows: "none" when the process runs without a console window (started
// with CREATE_NO_WINDOW), "window" when it has one. Elsewhere: nullptr, as
// there is nothing to tell.
const char* standInConsoleState();

// Starts `program` with `arguments`, detached from this process (its own
// session, not given this process's standard streams), and does not wait
// for it. On Windows as adb starts its server: this process's own standard
// handles are made non-inheritable first, and the new process inherits
// every other inheritable handle this one holds (bInheritHandles).
void startDetached(const std::string& program, const std::vector<std::string>& arguments);

// Appends `line` to the file `path` (created when missing) in one write
// that the system keeps whole and at the end, however many stand-ins
// append at once (O_APPEND; FILE_APPEND_DATA on Windows, where the C
// runtime's append mode seeks and then writes, and two processes can
// overwrite each other's lines).
void appendWhole(const std::string& path, const std::string& line);

// This process's id, in decimal.
std::string currentProcessId();

// The descriptors open in this process, in ascending order and separated by
// spaces ("0 1 2" for a process holding nothing but its standard streams).
// Windows: empty, as handles are not numbered so (the Windows tests look at
// inherited handles another way).
std::string openDescriptors();
