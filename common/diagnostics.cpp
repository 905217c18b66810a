#include "common/diagnostics.h"

#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "common/log_file.h"

namespace common {
namespace {

std::mutex& writerLock()
{
    static std::mutex lock;
    return lock;
}

DiagnosticSink& currentSink()
{
    static DiagnosticSink sink;
    return sink;
}

// The log and where it lives; guarded by the writer's lock.
struct Log {
    detail::AppendFile file;
    std::string path;
    std::string previousPath;
};

std::optional<Log>& currentLog()
{
    static std::optional<Log> log;
    return log;
}

// Makes room for `line` in the log: a log that would pass the bound moves
// aside to the previous file and a new one starts. When it cannot be moved
// (the previous file held open by another program), the log starts empty
// in place; when no log can be opened at all, logging stops. Either way
// the bound holds.
void makeRoom(Log& log, std::string_view line)
{
    const std::uint64_t size = log.file.size();
    if (size == 0 || size + line.size() + 2 <= kLogFileLimit)
        return;
    log.file.close();
    const bool moved = detail::replaceFile(log.path, log.previousPath);
    if (auto reopened = detail::AppendFile::open(
            log.path, moved ? detail::AppendFile::Start::Keep : detail::AppendFile::Start::Empty))
        log.file = std::move(*reopened);
}

void writeToLog(std::string_view line)
{
    std::optional<Log>& log = currentLog();
    if (!log)
        return;
    makeRoom(*log, line);
    // A failed write (a full disk) loses that line from the log only.
    (void)log->file.appendLine(line);
}

}  // namespace

void diag(std::string_view line)
{
    std::lock_guard<std::mutex> guard(writerLock());
    writeToLog(line);
    if (const DiagnosticSink& sink = currentSink()) {
        sink(line);
        return;
    }
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string echoText(std::string_view text, std::size_t maxBytes)
{
    if (text.size() <= maxBytes)
        return std::string(text);
    // A UTF-8 character is at most four bytes, so at most three continuation
    // bytes (10xxxxxx) stand before the cut.
    std::size_t cut = maxBytes;
    for (int back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++back)
        --cut;
    return std::string(text.substr(0, cut)) + "… (" + std::to_string(text.size()) + " bytes in all)";
}

DiagnosticSink setDiagnosticSink(DiagnosticSink sink)
{
    std::lock_guard<std::mutex> guard(writerLock());
    return std::exchange(currentSink(), std::move(sink));
}

bool startDiagnosticsLog(const std::string& directory)
{
    const std::string base = directory.empty() || directory.back() == '/' ? directory : directory + '/';
    Log log{{}, base + std::string(kLogFileName), base + std::string(kPreviousLogFileName)};
    auto file = detail::AppendFile::open(log.path, detail::AppendFile::Start::Keep);
    if (!file)
        return false;
    log.file = std::move(*file);
    std::lock_guard<std::mutex> guard(writerLock());
    currentLog() = std::move(log);
    return true;
}

void stopDiagnosticsLog()
{
    std::lock_guard<std::mutex> guard(writerLock());
    currentLog().reset();
}

}  // namespace common
