#include "adb/child.h"

#include <QProcess>

#include <algorithm>
#include <cstddef>
#include <vector>

#include "adb/child_process.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace adb::detail {

namespace {

// The handles a child may inherit: the standard handles in its start-up
// information, each once. CreateProcess fails when the handle list holds a
// handle that is not inheritable, a null or pseudo handle, or one handle
// twice (QProcess gives the same handle twice for merged channels).
std::vector<HANDLE> inheritableStandardHandles(const STARTUPINFOW& startup)
{
    std::vector<HANDLE> handles;
    if (!(startup.dwFlags & STARTF_USESTDHANDLES))
        return handles;
    for (HANDLE handle : {startup.hStdInput, startup.hStdOutput, startup.hStdError}) {
        DWORD flags = 0;
        if (handle == nullptr || handle == INVALID_HANDLE_VALUE || !::GetHandleInformation(handle, &flags)
            || !(flags & HANDLE_FLAG_INHERIT))
            continue;
        if (std::find(handles.begin(), handles.end(), handle) == handles.end())
            handles.push_back(handle);
    }
    return handles;
}

// Extended start-up information whose attribute list names the only
// handles the child inherits (PROC_THREAD_ATTRIBUTE_HANDLE_LIST). It must
// live until CreateProcess has returned: QProcess calls the modifier just
// before CreateProcess, within start(), so it lives in startChild's frame.
class InheritedHandles {
public:
    InheritedHandles() = default;
    InheritedHandles(const InheritedHandles&) = delete;
    InheritedHandles& operator=(const InheritedHandles&) = delete;

    ~InheritedHandles()
    {
        if (m_listReady)
            ::DeleteProcThreadAttributeList(list());
    }

    // Points `arguments` at start-up information like its own but with the
    // list, and has the child inherit exactly that list. Without handles to
    // give, it inherits none. Where the list cannot be made (nothing but a
    // lack of memory makes it fail), the child is created inheriting
    // nothing and without our standard handles: its output is lost, which
    // a run takes as a run without output, but nothing else leaks.
    void restrict(QProcess::CreateProcessArguments* arguments)
    {
        STARTUPINFOW* const startup = arguments->startupInfo;
        m_handles = inheritableStandardHandles(*startup);
        if (m_handles.empty() || !makeList()) {
            arguments->inheritHandles = false;
            startup->dwFlags &= ~static_cast<DWORD>(STARTF_USESTDHANDLES);
            return;
        }
        m_startup.StartupInfo = *startup;
        m_startup.StartupInfo.cb = sizeof m_startup;
        m_startup.lpAttributeList = list();
        arguments->startupInfo = &m_startup.StartupInfo;
        arguments->flags |= EXTENDED_STARTUPINFO_PRESENT;
        arguments->inheritHandles = true;
    }

private:
    LPPROC_THREAD_ATTRIBUTE_LIST list()
    {
        return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(m_listMemory.data());
    }

    bool makeList()
    {
        // The first call only reports the size a one-attribute list takes.
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        if (size == 0)
            return false;
        m_listMemory.resize((size + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t));
        if (!::InitializeProcThreadAttributeList(list(), 1, 0, &size))
            return false;
        m_listReady = true;
        // The list keeps a pointer to the handles, which live as long.
        return ::UpdateProcThreadAttribute(list(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, m_handles.data(),
                                           m_handles.size() * sizeof(HANDLE), nullptr, nullptr)
            != FALSE;
    }

    std::vector<HANDLE> m_handles;
    std::vector<std::max_align_t> m_listMemory;
    bool m_listReady = false;
    STARTUPINFOEXW m_startup{};
};

// Starts `process` (read-only) without a console window and inheriting no
// handle of this process but the three standard handles QProcess made for
// it: neither this process's other inheritable handles (another child's
// pipe ends being made at the same moment, a handle some DLL made
// inheritable) nor, through it, an adb server it starts ever hold them. Any
// number of threads may start children at once.
void startChild(QProcess& process)
{
    InheritedHandles inherited;
    process.setCreateProcessArgumentsModifier([&inherited](QProcess::CreateProcessArguments* arguments) {
        arguments->flags |= CREATE_NO_WINDOW;
        inherited.restrict(arguments);
    });
    // The modifier must not outlive this frame, whichever way start() leaves.
    struct Unhook {
        QProcess& process;
        ~Unhook() { process.setCreateProcessArgumentsModifier({}); }
    } unhook{process};
    process.start(QIODevice::ReadOnly);
}

}  // namespace

struct Child::State {
    QProcess process;
    ServerStartWatch* errors = nullptr;

    // Hands what QProcess holds of the error output to the watch.
    void takeErrors()
    {
        if (errors)
            errors->feed(process.readAllStandardError());
    }
};

namespace {

using Clock = std::chrono::steady_clock;

// QProcess reads -1 as "no limit"; every wait here has one.
int toMs(std::chrono::milliseconds limit)
{
    return static_cast<int>(std::clamp<long long>(limit.count(), 0, 24LL * 3600 * 1000));
}

// QProcess reads a watched child's error output into a buffer of its own
// while it waits on the child; waits are taken in slices of this, and the
// buffer emptied after each, so it never holds more than the child writes
// in that time.
constexpr std::chrono::milliseconds kErrorSlice{20};

int sliceMs(Clock::time_point end, bool watched)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    return toMs(watched ? std::min(left, kErrorSlice) : left);
}

}  // namespace

Child::Child() : m(std::make_unique<State>()) {}

Child::~Child()
{
    killAndReap(kReapLimit);
}

Child::Start Child::start(const QString& program, const QStringList& arguments, Output output,
                          std::chrono::milliseconds limit, ServerStartWatch* errors)
{
    QProcess& process = m->process;
    process.setProgram(program);
    process.setArguments(arguments);
    // Standard input from the null device, so the child never waits for
    // input nobody writes; error output there too, unless watched, so it
    // never blocks on a full pipe nobody reads.
    process.setStandardInputFile(QProcess::nullDevice());
    m->errors = errors;
    if (!errors)
        process.setStandardErrorFile(QProcess::nullDevice());
    if (output == Output::Discarded)
        process.setStandardOutputFile(QProcess::nullDevice());
    startChild(process);
    if (process.waitForStarted(toMs(limit)))
        return Start::Started;
    if (process.error() == QProcess::FailedToStart)
        return Start::Refused;
    killAndReap(kReapLimit);
    return Start::TimedOut;
}

Child::Read Child::read(QByteArray& out, std::chrono::milliseconds limit)
{
    QProcess& process = m->process;
    const bool watched = m->errors != nullptr;
    const Clock::time_point end = Clock::now() + limit;
    for (;;) {
        // What a wait for the end took in already is not signalled again.
        if (process.bytesAvailable() > 0) {
            out += process.readAllStandardOutput();
            return Read::Data;
        }
        // waitForReadyRead returns false once the child has ended (or its
        // output has closed) and when the time has passed.
        const bool ready = process.waitForReadyRead(sliceMs(end, watched));
        m->takeErrors();
        if (ready) {
            out += process.readAllStandardOutput();
            return Read::Data;
        }
        if (process.state() == QProcess::NotRunning) {
            out += process.readAllStandardOutput();
            return Read::Ended;
        }
        if (!watched || Clock::now() >= end)
            return Read::TimedOut;
        // A slice passed, or the output closed while the child runs on.
        process.waitForFinished(sliceMs(end, watched));
        m->takeErrors();
    }
}

bool Child::waitForEnd(std::chrono::milliseconds limit)
{
    QProcess& process = m->process;
    const bool watched = m->errors != nullptr;
    const Clock::time_point end = Clock::now() + limit;
    // waitForFinished keeps draining the pipes, so a long output never
    // stalls the child meanwhile.
    while (process.state() != QProcess::NotRunning) {
        const bool ended = process.waitForFinished(sliceMs(end, watched));
        m->takeErrors();
        if (ended)
            return true;
        if (Clock::now() >= end)
            return false;
    }
    m->takeErrors();
    return true;
}

void Child::killAndReap(std::chrono::milliseconds limit)
{
    if (m->process.state() == QProcess::NotRunning)
        return;
    m->process.kill();
    m->process.waitForFinished(toMs(limit));
}

void Child::readWaiting(QByteArray& out)
{
    m->takeErrors();
    out += m->process.readAllStandardOutput();
}

}  // namespace adb::detail
