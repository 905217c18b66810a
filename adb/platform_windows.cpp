#include "adb/platform.h"

#include <QProcess>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/process_end.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace adb {

QString adbProgram()
{
    return QStringLiteral("ADB\\adb.exe");
}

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

}  // namespace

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

void keepStandardHandlesFromChildren()
{
    for (const DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
        const HANDLE handle = ::GetStdHandle(which);
        // A program without a console and without redirection has none; a
        // handle that refuses the change is left as it is.
        if (handle != nullptr && handle != INVALID_HANDLE_VALUE)
            ::SetHandleInformation(handle, HANDLE_FLAG_INHERIT, 0);
    }
}

QString taskkillProgram()
{
    // By its full path: CreateProcess given a bare name looks in the
    // program's own folder and the current directory before the system
    // folder, so a taskkill.exe placed there would run instead. MAX_PATH
    // holds the system folder; a longer one is asked for at its length.
    std::wstring folder(MAX_PATH, L'\0');
    UINT length = ::GetSystemDirectoryW(folder.data(), static_cast<UINT>(folder.size()));
    if (length >= folder.size()) {
        folder.resize(length);
        length = ::GetSystemDirectoryW(folder.data(), static_cast<UINT>(folder.size()));
    }
    // Without the system folder no taskkill is run: its steps are skipped,
    // as for a taskkill that cannot be started.
    if (length == 0 || length >= folder.size())
        return QString();
    folder.resize(length);
    return QString::fromStdWString(folder) + QStringLiteral("\\taskkill.exe");
}

std::vector<ToolCommand> imageKillCommands()
{
    const QString taskkill = taskkillProgram();
    // adb twice: a client that the first kill found may start a server in
    // the moment between its listing and its kill; the second finds that.
    const ToolCommand killAdb{taskkill, {QStringLiteral("/IM"), QStringLiteral("adb.exe"), QStringLiteral("/F")}};
    return {
        killAdb,
        killAdb,
        {taskkill, {QStringLiteral("/IM"), QStringLiteral("VORNA.exe"), QStringLiteral("/F")}},
    };
}

void endThisProcessNow()
{
    // The same end as `taskkill /F` gives the other instances (exit code 1).
    common::endProcessNow(EXIT_FAILURE);
}

}  // namespace adb
