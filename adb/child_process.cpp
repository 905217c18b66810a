#include "adb/child_process.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string_view>

#include "adb/child.h"
#include "common/diagnostics.h"

namespace adb::detail {
namespace {

using Clock = std::chrono::steady_clock;

// The end of a run's time; every wait on the child takes what is left.
class Deadline {
public:
    explicit Deadline(std::chrono::milliseconds limit) : m_end(Clock::now() + limit) {}

    std::chrono::milliseconds remaining() const
    {
        return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(m_end - Clock::now()),
                        std::chrono::milliseconds(0));
    }

    bool passed() const { return Clock::now() >= m_end; }

private:
    Clock::time_point m_end;
};

enum class Start { Started, NotStarted, Overran };

// Adb runs pass it while they start their process. Closing shuts it at
// once, so no start that comes later passes, and then waits for the starts
// that are passing: a lock that lets readers in ahead of a waiting writer
// would keep it waiting for as long as starts keep coming.
struct AdbGate {
    std::mutex lock;
    std::condition_variable passed;
    bool closed = false;  // guarded by lock
    int passing = 0;      // guarded: starts under way
};
AdbGate adbGate;

// Lets one start through the adb gate while it lives, if the gate is open.
class Passing {
public:
    Passing()
    {
        const std::lock_guard<std::mutex> guard(adbGate.lock);
        m_open = !adbGate.closed;
        if (m_open)
            ++adbGate.passing;
    }
    ~Passing()
    {
        if (!m_open)
            return;
        const std::lock_guard<std::mutex> guard(adbGate.lock);
        if (--adbGate.passing == 0)
            adbGate.passed.notify_all();
    }
    Passing(const Passing&) = delete;
    Passing& operator=(const Passing&) = delete;

    bool open() const { return m_open; }

private:
    bool m_open = false;
};

Start startWithin(Child& child, const QString& program, const QStringList& arguments, Child::Output output,
                  const Deadline& deadline, Gate gate, ServerStartWatch* watch = nullptr)
{
    std::optional<Passing> passing;
    if (gate == Gate::Adb) {
        passing.emplace();
        if (!passing->open())
            return Start::NotStarted;
    }
    // Children start side by side: each inherits only its own standard
    // handles, never the pipe ends of one starting beside it.
    switch (child.start(program, arguments, output, deadline.remaining(), watch)) {
    case Child::Start::Started:
        return Start::Started;
    case Child::Start::Refused:
        return Start::NotStarted;
    case Child::Start::TimedOut:
        break;
    }
    return Start::Overran;
}

RunOutcome outcomeOf(Start start)
{
    return start == Start::NotStarted ? RunOutcome::NotStarted : RunOutcome::Overran;
}

// Waits for the child's end within the deadline; kills it when the deadline
// passes first. True when it ended by itself.
bool finishWithin(Child& child, const Deadline& deadline)
{
    if (child.waitForEnd(deadline.remaining()))
        return true;
    child.killAndReap(kReapLimit);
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

bool closeAdbGate()
{
    std::unique_lock<std::mutex> guard(adbGate.lock);
    adbGate.closed = true;
    return adbGate.passed.wait_for(guard, kGateCloseLimit, [] { return adbGate.passing == 0; });
}

void reopenAdbGate()
{
    const std::lock_guard<std::mutex> guard(adbGate.lock);
    adbGate.closed = false;
}

bool adbGateIsClosed()
{
    const std::lock_guard<std::mutex> guard(adbGate.lock);
    return adbGate.closed;
}

std::optional<QByteArray> runCapturingOutput(const QString& program, const QStringList& arguments,
                                             std::chrono::milliseconds limit, Gate gate)
{
    const Deadline deadline(limit);
    Child child;
    if (startWithin(child, program, arguments, Child::Output::Piped, deadline, gate) != Start::Started)
        return std::nullopt;
    // Read while it runs, so a long output never stalls the child. One read
    // takes a bounded amount, so the bound is checked often enough.
    QByteArray output;
    const auto tooLong = [&output] { return static_cast<std::size_t>(output.size()) > kMaxCapturedOutput; };
    while (!deadline.passed() && child.read(output, deadline.remaining()) == Child::Read::Data) {
        if (tooLong()) {
            child.killAndReap(kReapLimit);
            return std::nullopt;
        }
    }
    if (!finishWithin(child, deadline))
        return std::nullopt;
    child.readWaiting(output);
    if (tooLong())
        return std::nullopt;
    return output;
}

RunOutcome runEchoingOutput(const QString& program, const QStringList& arguments,
                            std::chrono::milliseconds limit, Gate gate, bool* wroteOutput,
                            ServerStartWatch* watch)
{
    if (wroteOutput)
        *wroteOutput = false;
    const Deadline deadline(limit);
    Child child;
    const Start start = startWithin(child, program, arguments, Child::Output::Piped, deadline, gate, watch);
    if (start != Start::Started)
        return outcomeOf(start);
    QByteArray pending;
    bool received = false;
    // The deadline is looked at before every read: a child that writes
    // without pause always has output waiting, and would otherwise be read
    // for as long as it writes.
    while (!deadline.passed()) {
        const auto before = pending.size();
        if (child.read(pending, deadline.remaining()) != Child::Read::Data)
            break;
        received = received || pending.size() > before;
        writeCompleteLines(pending);
    }
    const bool ended = finishWithin(child, deadline);
    const auto before = pending.size();
    child.readWaiting(pending);
    received = received || pending.size() > before;
    if (wroteOutput)
        *wroteOutput = received;
    writeCompleteLines(pending);
    if (!pending.isEmpty())
        writeLine(std::string_view(pending.constData(), static_cast<std::size_t>(pending.size())));
    return ended ? RunOutcome::Ran : RunOutcome::Overran;
}

RunOutcome runDiscardingOutput(const QString& program, const QStringList& arguments,
                               std::chrono::milliseconds limit, Gate gate, ServerStartWatch* watch)
{
    const Deadline deadline(limit);
    Child child;
    const Start start = startWithin(child, program, arguments, Child::Output::Discarded, deadline, gate, watch);
    if (start != Start::Started)
        return outcomeOf(start);
    return finishWithin(child, deadline) ? RunOutcome::Ran : RunOutcome::Overran;
}

void ServerStartWatch::feed(const QByteArray& bytes)
{
    if (m_seen || bytes.isEmpty())
        return;
    m_tail.append(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    if (m_tail.find(kServerStartedText) != std::string::npos) {
        m_seen = true;
        m_tail.clear();
        return;
    }
    // Only what could still begin the text is kept.
    if (m_tail.size() >= kServerStartedText.size())
        m_tail.erase(0, m_tail.size() - (kServerStartedText.size() - 1));
}

}  // namespace adb::detail
