#include "tests/adb/stand_in_platform.h"

#include <cstdio>
#include <functional>
#include <string>

#include <fcntl.h>
#include <io.h>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

void useBinaryOutput()
{
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

const char* standInConsoleState()
{
    // A console program started with CREATE_NO_WINDOW gets a console without
    // a window, so GetConsoleWindow returns nothing.
    return ::GetConsoleWindow() ? "window" : "none";
}

void startDetached(const std::string& program, const std::vector<std::string>& arguments)
{
    // Only plain words are passed here (the stand-in's own commands), so
    // quoting each argument is enough.
    std::string commandLine = "\"" + program + "\"";
    for (const std::string& argument : arguments)
        commandLine += " \"" + argument + "\"";
    for (const DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
        const HANDLE handle = ::GetStdHandle(which);
        if (handle != nullptr && handle != INVALID_HANDLE_VALUE)
            ::SetHandleInformation(handle, HANDLE_FLAG_INHERIT, 0);
    }
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (::CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, TRUE,
                         DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &startup, &process)) {
        ::CloseHandle(process.hThread);
        ::CloseHandle(process.hProcess);
    }
}

std::string currentProcessId()
{
    return std::to_string(::GetCurrentProcessId());
}

void appendWhole(const std::string& path, const std::string& line)
{
    // Windows keeps a FILE_APPEND_DATA write whole and at the end (File
    // Access Rights Constants), but Wine's append is a seek and a write, so
    // stand-ins also take turns through a mutex named after the file.
    const std::string name = "Local\\vorna-stand-in-" + std::to_string(std::hash<std::string>()(path));
    const HANDLE turn = CreateMutexA(nullptr, FALSE, name.c_str());
    if (turn)
        WaitForSingleObject(turn, 10000);
    const HANDLE file = CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        DWORD written = 0;
        WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
        CloseHandle(file);
    }
    if (turn) {
        ReleaseMutex(turn);
        CloseHandle(turn);
    }
}

std::string openDescriptors()
{
    return std::string();
}
