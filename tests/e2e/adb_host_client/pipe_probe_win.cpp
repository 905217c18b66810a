// pipe_probe (Windows only, test code): starts a program the way VORNA
// starts adb.exe (QProcess on Windows: CreateProcess with inherited pipe
// handles as standard output and error, CREATE_NO_WINDOW), copies what
// comes through each pipe to its own standard output and error, and exits
// with the program's exit code. Under Wine this shows whether a program's
// output and exit code reach a Windows parent at all: they do for a Windows
// program, not for a Linux one.
//
//   pipe_probe PROGRAM [ARG...]
//
// Exit code 126 when the program cannot be started, 125 when it does not
// end within a minute (it is then terminated).

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <string>
#include <thread>

namespace {

// One argument quoted for CommandLineToArgvW and the C runtime's parser.
std::string quoted(const std::string& argument)
{
    if (!argument.empty() && argument.find_first_of(" \t\"") == std::string::npos)
        return argument;
    std::string result = "\"";
    std::size_t backslashes = 0;
    for (const char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are literal unless a quote follows them.
        result.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        result += c;
    }
    result.append(backslashes * 2, '\\');
    return result + "\"";
}

// Copies everything from `from` to `to` until the writer closes its end.
void copyAll(HANDLE from, std::FILE* to)
{
    char buffer[4096];
    DWORD count = 0;
    while (::ReadFile(from, buffer, sizeof buffer, &count, nullptr) && count > 0)
        std::fwrite(buffer, 1, count, to);
    std::fflush(to);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: pipe_probe PROGRAM [ARG...]\n");
        return 2;
    }
    std::string commandLine;
    for (int i = 1; i < argc; ++i)
        commandLine += (i > 1 ? " " : "") + quoted(argv[i]);

    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE outRead = nullptr;
    HANDLE outWrite = nullptr;
    HANDLE errRead = nullptr;
    HANDLE errWrite = nullptr;
    if (!::CreatePipe(&outRead, &outWrite, &inheritable, 0) || !::CreatePipe(&errRead, &errWrite, &inheritable, 0)) {
        std::fprintf(stderr, "pipe_probe: CreatePipe failed (%lu)\n", ::GetLastError());
        return 126;
    }
    // Only the child's ends are inherited; ours must not keep its pipes open.
    ::SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);

    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = outWrite;
    startup.hStdError = errWrite;
    PROCESS_INFORMATION process{};
    const BOOL started = ::CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                                          nullptr, nullptr, &startup, &process);
    ::CloseHandle(outWrite);
    ::CloseHandle(errWrite);
    if (!started) {
        std::fprintf(stderr, "pipe_probe: cannot start %s (%lu)\n", argv[1], ::GetLastError());
        return 126;
    }

    // The child's bytes pass unchanged: its line ends are already Windows ones.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    // Both pipes at once, so that a child filling one is never stuck; a
    // child that is terminated closes them.
    std::thread output(copyAll, outRead, stdout);
    std::thread errors(copyAll, errRead, stderr);
    int exitCode = 125;
    if (::WaitForSingleObject(process.hProcess, 60000) == WAIT_OBJECT_0) {
        DWORD code = 0;
        ::GetExitCodeProcess(process.hProcess, &code);
        exitCode = static_cast<int>(code);
    } else {
        std::fprintf(stderr, "pipe_probe: %s did not end within 60 s\n", argv[1]);
        ::TerminateProcess(process.hProcess, 125);
    }
    output.join();
    errors.join();
    ::CloseHandle(outRead);
    ::CloseHandle(errRead);
    ::CloseHandle(process.hProcess);
    ::CloseHandle(process.hThread);
    return exitCode;
}
