#include "adb/child_process.h"

#include <QProcess>

#include <string_view>

#include "adb/platform.h"
#include "common/diagnostics.h"

namespace adb::detail {
namespace {

// Prepares `process` for `program`: hidden, stdin from the null device so the
// child never waits for input we would write, stderr to the null device so it
// never blocks on a full pipe nobody reads.
void prepare(QProcess& process, const QString& program, const QStringList& arguments)
{
    hideChildWindow(process);
    process.setProgram(program);
    process.setArguments(arguments);
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
}

// Starts the process; false when it could not be started.
bool startAndConfirm(QProcess& process)
{
    process.start(QIODevice::ReadOnly);
    return process.waitForStarted(-1);
}

void writeLine(std::string_view line)
{
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    common::diag(line);
}

// Writes every complete line held in `pending` and keeps the unfinished rest.
void writeCompleteLines(QByteArray& pending)
{
    int start = 0;
    for (int end = pending.indexOf('\n'); end >= 0; end = pending.indexOf('\n', start)) {
        writeLine(std::string_view(pending.constData() + start, static_cast<std::size_t>(end - start)));
        start = end + 1;
    }
    pending.remove(0, start);
}

}  // namespace

std::optional<QByteArray> runCapturingOutput(const QString& program, const QStringList& arguments)
{
    QProcess process;
    prepare(process, program, arguments);
    if (!startAndConfirm(process))
        return std::nullopt;
    // waitFor* keep draining the pipe, so a long output never stalls the child.
    process.waitForFinished(-1);
    return process.readAllStandardOutput();
}

RunOutcome runEchoingOutput(const QString& program, const QStringList& arguments,
                            const std::function<void()>& afterStart)
{
    QProcess process;
    prepare(process, program, arguments);
    const bool started = startAndConfirm(process);
    if (afterStart)
        afterStart();
    if (!started)
        return RunOutcome::NotStarted;
    QByteArray pending;
    // waitForReadyRead returns false once the child has ended (or its output
    // has closed); what is left is read after waitForFinished.
    while (process.waitForReadyRead(-1)) {
        pending += process.readAllStandardOutput();
        writeCompleteLines(pending);
    }
    process.waitForFinished(-1);
    pending += process.readAllStandardOutput();
    writeCompleteLines(pending);
    if (!pending.isEmpty())
        writeLine(std::string_view(pending.constData(), static_cast<std::size_t>(pending.size())));
    return RunOutcome::Ran;
}

RunOutcome runDiscardingOutput(const QString& program, const QStringList& arguments)
{
    QProcess process;
    prepare(process, program, arguments);
    process.setStandardOutputFile(QProcess::nullDevice());
    if (!startAndConfirm(process))
        return RunOutcome::NotStarted;
    process.waitForFinished(-1);
    return RunOutcome::Ran;
}

}  // namespace adb::detail
