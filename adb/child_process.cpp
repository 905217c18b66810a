#include "adb/child_process.h"

#include <QProcess>

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <string_view>

#include "adb/platform.h"
#include "common/diagnostics.h"

namespace adb::detail {
namespace {

using Clock = std::chrono::steady_clock;

// The end of a run's time; every wait on the child takes what is left.
class Deadline {
public:
    explicit Deadline(std::chrono::milliseconds limit) : m_end(Clock::now() + limit) {}

    // Milliseconds left, never negative (QProcess reads -1 as "no limit").
    int remainingMs() const
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(m_end - Clock::now()).count();
        return static_cast<int>(std::clamp<long long>(left, 0, 24LL * 3600 * 1000));
    }

private:
    Clock::time_point m_end;
};

// Prepares `process` for `program`: stdin from the null device so the child
// never waits for input we would write, stderr to the null device so it
// never blocks on a full pipe nobody reads. startChild() hides it.
void prepare(QProcess& process, const QString& program, const QStringList& arguments)
{
    process.setProgram(program);
    process.setArguments(arguments);
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
}

enum class Start { Started, NotStarted, Overran };

// Adb runs hold it shared while they start their process; closing takes it
// whole, so it waits for those starts.
std::shared_mutex adbGateLock;
bool adbGateClosed = false;  // guarded by adbGateLock

// Kills a child that is still running and reaps it, bounded.
void killAndReap(QProcess& process)
{
    process.kill();
    process.waitForFinished(static_cast<int>(std::chrono::milliseconds(kReapLimit).count()));
}

Start startWithin(QProcess& process, const Deadline& deadline, Gate gate)
{
    std::shared_lock<std::shared_mutex> passing(adbGateLock, std::defer_lock);
    if (gate == Gate::Adb) {
        passing.lock();
        if (adbGateClosed)
            return Start::NotStarted;
    }
    // Children start side by side: each inherits only its own standard
    // handles (startChild), never the pipe ends of one starting beside it.
    startChild(process);
    if (process.waitForStarted(deadline.remainingMs()))
        return Start::Started;
    if (process.error() == QProcess::FailedToStart)
        return Start::NotStarted;
    // Neither started nor refused within the limit.
    killAndReap(process);
    return Start::Overran;
}

RunOutcome outcomeOf(Start start)
{
    return start == Start::NotStarted ? RunOutcome::NotStarted : RunOutcome::Overran;
}

// Waits for the child's end within the deadline; kills it when the deadline
// passes first. True when it ended by itself.
bool finishWithin(QProcess& process, const Deadline& deadline)
{
    if (process.state() == QProcess::NotRunning || process.waitForFinished(deadline.remainingMs()))
        return true;
    killAndReap(process);
    return false;
}

void writeLine(std::string_view line)
{
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    common::diag(line);
}

// Writes `line` as diagnostic lines of at most kEchoLineLimit bytes each.
void writeInPieces(std::string_view line)
{
    while (line.size() > kEchoLineLimit) {
        common::diag(line.substr(0, kEchoLineLimit));
        line.remove_prefix(kEchoLineLimit);
    }
    writeLine(line);
}

// Writes every complete line held in `pending` and keeps the unfinished rest,
// less than kEchoLineLimit of it.
void writeCompleteLines(QByteArray& pending)
{
    int start = 0;
    for (int end = pending.indexOf('\n'); end >= 0; end = pending.indexOf('\n', start)) {
        writeInPieces(std::string_view(pending.constData() + start, static_cast<std::size_t>(end - start)));
        start = end + 1;
    }
    constexpr int kPiece = static_cast<int>(kEchoLineLimit);
    for (; pending.size() - start >= kPiece; start += kPiece)
        common::diag(std::string_view(pending.constData() + start, kEchoLineLimit));
    pending.remove(0, start);
}

}  // namespace

void closeAdbGate()
{
    std::unique_lock<std::shared_mutex> closing(adbGateLock);
    adbGateClosed = true;
}

void reopenAdbGate()
{
    std::unique_lock<std::shared_mutex> opening(adbGateLock);
    adbGateClosed = false;
}

std::optional<QByteArray> runCapturingOutput(const QString& program, const QStringList& arguments,
                                             std::chrono::milliseconds limit, Gate gate)
{
    const Deadline deadline(limit);
    QProcess process;
    prepare(process, program, arguments);
    if (startWithin(process, deadline, gate) != Start::Started)
        return std::nullopt;
    // waitFor* keep draining the pipe, so a long output never stalls the child.
    if (!finishWithin(process, deadline))
        return std::nullopt;
    return process.readAllStandardOutput();
}

RunOutcome runEchoingOutput(const QString& program, const QStringList& arguments,
                            std::chrono::milliseconds limit, Gate gate, bool* wroteOutput)
{
    if (wroteOutput)
        *wroteOutput = false;
    const Deadline deadline(limit);
    QProcess process;
    prepare(process, program, arguments);
    const Start start = startWithin(process, deadline, gate);
    if (start != Start::Started)
        return outcomeOf(start);
    QByteArray pending;
    // waitForReadyRead returns false once the child has ended (or its output
    // has closed) and when the deadline has passed; finishWithin tells which.
    bool received = false;
    while (process.waitForReadyRead(deadline.remainingMs())) {
        const QByteArray chunk = process.readAllStandardOutput();
        received = received || !chunk.isEmpty();
        pending += chunk;
        writeCompleteLines(pending);
    }
    const bool ended = finishWithin(process, deadline);
    const QByteArray rest = process.readAllStandardOutput();
    received = received || !rest.isEmpty();
    if (wroteOutput)
        *wroteOutput = received;
    pending += rest;
    writeCompleteLines(pending);
    if (!pending.isEmpty())
        writeLine(std::string_view(pending.constData(), static_cast<std::size_t>(pending.size())));
    return ended ? RunOutcome::Ran : RunOutcome::Overran;
}

RunOutcome runDiscardingOutput(const QString& program, const QStringList& arguments,
                               std::chrono::milliseconds limit, Gate gate)
{
    const Deadline deadline(limit);
    QProcess process;
    prepare(process, program, arguments);
    process.setStandardOutputFile(QProcess::nullDevice());
    const Start start = startWithin(process, deadline, gate);
    if (start != Start::Started)
        return outcomeOf(start);
    return finishWithin(process, deadline) ? RunOutcome::Ran : RunOutcome::Overran;
}

}  // namespace adb::detail
