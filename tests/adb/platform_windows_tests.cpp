// The device bridge's Windows-only behaviour.
#include <QDir>
#include <QFileInfo>
#include <QString>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include "adb/platform.h"
#include "tests/adb/fake_adb.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Waits until `flag` is set or `limit` has passed; true when it was set.
bool waitFor(const std::atomic<bool>& flag, std::chrono::milliseconds limit)
{
    const auto end = Clock::now() + limit;
    while (!flag && Clock::now() < end)
        std::this_thread::sleep_for(5ms);
    return flag;
}

// A pipe made here; its write end is inheritable, for a child to take.
class Pipe {
public:
    Pipe()
    {
        SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        if (!::CreatePipe(&m_read, &m_write, &inheritable, 0))
            throw std::runtime_error("CreatePipe failed");
        ::SetHandleInformation(m_read, HANDLE_FLAG_INHERIT, 0);
    }
    ~Pipe()
    {
        closeWriteEnd();
        ::CloseHandle(m_read);
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    HANDLE readEnd() const { return m_read; }
    HANDLE writeEnd() const { return m_write; }
    void closeWriteEnd()
    {
        if (m_write)
            ::CloseHandle(m_write);
        m_write = nullptr;
    }

private:
    HANDLE m_read = nullptr;
    HANDLE m_write = nullptr;
};

// Reads a pipe until its end, on a thread of its own, as a launcher
// capturing a program's output does. The pipe ends once no process holds
// its write end any more.
class PipeReader {
public:
    explicit PipeReader(HANDLE pipe)
        : m_thread([this, pipe] {
              char buffer[4096];
              DWORD count = 0;
              while (::ReadFile(pipe, buffer, sizeof buffer, &count, nullptr) && count > 0)
                  m_text.append(buffer, count);
              m_ended = true;
          })
    {
    }
    ~PipeReader() { m_thread.join(); }
    PipeReader(const PipeReader&) = delete;
    PipeReader& operator=(const PipeReader&) = delete;

    bool endsWithin(std::chrono::milliseconds limit) const { return waitFor(m_ended, limit); }
    // What came through; only once it has ended.
    const std::string& text() const { return m_text; }

private:
    std::atomic<bool> m_ended{false};
    std::string m_text;
    std::thread m_thread;
};

DWORD processId(const std::string& decimal)
{
    return static_cast<DWORD>(std::stoul(decimal));
}

bool processRuns(DWORD id)
{
    const HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, id);
    if (!process)
        return false;
    const bool runs = ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    ::CloseHandle(process);
    return runs;
}

void endProcess(HANDLE process)
{
    ::TerminateProcess(process, 1);
    ::WaitForSingleObject(process, 5000);
}

// Ends, by their ids, the `adb hold` servers the stand-in started, and the
// probe if it still runs: the processes this test started. A handle they
// kept open would otherwise hold the readers' pipes open for ten minutes.
struct EndStartedProcesses {
    const adb_testing::FakeAdb& fake;
    HANDLE probe = nullptr;
    ~EndStartedProcesses()
    {
        for (const std::string& id : fake.serverProcessIds()) {
            if (const HANDLE server = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, processId(id))) {
                endProcess(server);
                ::CloseHandle(server);
            }
        }
        if (probe) {
            endProcess(probe);
            ::CloseHandle(probe);
        }
    }
};

// A program started with its output on a pipe (a launcher reading it, or
// `VORNA.exe | findstr`) runs adb, and adb starts a server that outlives the
// program, inheriting every inheritable handle adb has, as adb does. The
// pipe must end when the program ends: the server must hold none of the
// program's handles, neither its standard output nor any other handle it
// could pass on (the second pipe stands for an inheritable handle a DLL made).
TEST(ChildStart, AProgramsPipeEndsWithItWhileTheAdbServerItStartedLivesOn)
{
    adb_testing::FakeAdb fake;
    fake.startServerOnEveryCommand();
    Pipe output;
    Pipe other;

    std::wstring commandLine = L"\"" + QString::fromUtf8(INHERIT_PROBE).toStdWString() + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = output.writeEnd();
    startup.hStdError = output.writeEnd();
    PROCESS_INFORMATION probe{};
    ASSERT_TRUE(::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                                 nullptr, &startup, &probe))
        << ::GetLastError();
    ::CloseHandle(probe.hThread);
    output.closeWriteEnd();
    other.closeWriteEnd();
    PipeReader outputReader(output.readEnd());
    PipeReader otherReader(other.readEnd());
    const EndStartedProcesses ending{fake, probe.hProcess};

    ASSERT_EQ(::WaitForSingleObject(probe.hProcess, 30000), WAIT_OBJECT_0) << "the probe did not end";
    DWORD exitCode = 0;
    ::GetExitCodeProcess(probe.hProcess, &exitCode);
    EXPECT_EQ(exitCode, 0u) << "adb did not run";
    for (int round = 0; round < 200 && fake.serverProcessIds().empty(); ++round)
        std::this_thread::sleep_for(50ms);
    ASSERT_EQ(fake.serverProcessIds().size(), 1u) << "adb started no server";

    EXPECT_TRUE(outputReader.endsWithin(10s)) << "the program's output pipe outlived it";
    EXPECT_TRUE(otherReader.endsWithin(10s)) << "the program's other inheritable handle outlived it";
    EXPECT_TRUE(processRuns(processId(fake.serverProcessIds().front())))
        << "the server ended, so the pipes' end proves nothing";
    if (outputReader.endsWithin(0ms)) {
        EXPECT_NE(outputReader.text().find("probe done"), std::string::npos) << outputReader.text();
    }
}

// The same for children started by anything else in the program: its own
// standard handles are no longer inheritable once it has started.
TEST(ChildStart, TheProgramsStandardHandlesAreKeptFromEveryChild)
{
    const DWORD kinds[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    for (const DWORD kind : kinds) {
        SCOPED_TRACE(kind);
        Pipe pipe;
        const HANDLE saved = ::GetStdHandle(kind);
        ::SetStdHandle(kind, pipe.writeEnd());
        adb::keepStandardHandlesFromChildren();
        DWORD flags = HANDLE_FLAG_INHERIT;
        const BOOL read = ::GetHandleInformation(pipe.writeEnd(), &flags);
        ::SetStdHandle(kind, saved);
        ASSERT_TRUE(read);
        EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
    }
}

// CreateProcess given a bare "taskkill" looks in the program's folder and
// the current directory before the system folder.
TEST(ImageKillCommands, RunTaskkillFromTheSystemFolder)
{
    const std::vector<adb::ToolCommand> commands = adb::imageKillCommands();
    ASSERT_EQ(commands.size(), 3u);
    for (const adb::ToolCommand& command : commands) {
        SCOPED_TRACE(command.program.toStdString());
        const QFileInfo program(command.program);
        EXPECT_TRUE(program.isAbsolute());
        EXPECT_EQ(program.fileName().toLower(), QStringLiteral("taskkill.exe"));
        EXPECT_EQ(program.dir().dirName().toLower(), QStringLiteral("system32"));
        EXPECT_TRUE(program.isFile());
    }
}

}  // namespace
