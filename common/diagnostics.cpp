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

// The log; guarded by the writer's lock.
std::optional<detail::RotatingLog>& currentLog()
{
    static std::optional<detail::RotatingLog> log;
    return log;
}

void writeToSink(std::string_view line)
{
    if (const DiagnosticSink& sink = currentSink()) {
        sink(line);
        return;
    }
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

}  // namespace

void diag(std::string_view text)
{
    const std::string shown = escapeControlCharacters(text);
    const std::string_view line = shown;
    std::lock_guard<std::mutex> guard(writerLock());
    if (std::optional<detail::RotatingLog>& log = currentLog()) {
        // What the log says about itself goes where every line goes.
        if (const std::optional<std::string> notice = log->append(line))
            writeToSink(*notice);
    }
    writeToSink(line);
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

std::string escapeControlCharacters(std::string_view text)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string shown;
    shown.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && c != '\t') || byte == 0x7F) {
            shown += "\\x";
            shown += kHex[byte >> 4];
            shown += kHex[byte & 0x0F];
        } else {
            shown += c;
        }
    }
    return shown;
}

DiagnosticSink setDiagnosticSink(DiagnosticSink sink)
{
    std::lock_guard<std::mutex> guard(writerLock());
    return std::exchange(currentSink(), std::move(sink));
}

namespace {

std::string inFolder(const std::string& directory, std::string_view name)
{
    const bool separated = directory.empty() || directory.back() == '/' || directory.back() == detail::kPathSeparator;
    return (separated ? directory : directory + detail::kPathSeparator) + std::string(name);
}

}  // namespace

bool startDiagnosticsLog(const std::string& directory)
{
    const std::string base = inFolder(directory, "");
    auto log = detail::RotatingLog::open(base + std::string(kLogFileName), base + std::string(kPreviousLogFileName),
                                         {kLogFileLimit, kHeldLogFileLimit});
    if (!log)
        return false;
    std::lock_guard<std::mutex> guard(writerLock());
    currentLog() = std::move(log);
    return true;
}

std::string startProgramLog(const std::string& programDir, const std::string& fallbackDir)
{
    // An empty folder would be the working directory, not the program's.
    if (!programDir.empty() && startDiagnosticsLog(programDir)) {
        const std::string path = inFolder(programDir, kLogFileName);
        diag("Log file: " + path);
        return path;
    }
    if (!fallbackDir.empty() && detail::makeFolders(fallbackDir) && startDiagnosticsLog(fallbackDir)) {
        const std::string path = inFolder(fallbackDir, kLogFileName);
        diag("Log file: " + path
             + (programDir.empty() ? std::string(" (the program's folder is not known)")
                                   : " (the program's folder " + programDir + " cannot hold it)"));
        return path;
    }
    diag("No log file: neither " + programDir + " nor " + fallbackDir + " can hold " + std::string(kLogFileName));
    return {};
}

std::string userLogFolder()
{
    return detail::userLogFolder();
}

std::string programFolder()
{
    return detail::programFolder();
}

void stopDiagnosticsLog()
{
    std::lock_guard<std::mutex> guard(writerLock());
    currentLog().reset();
}

}  // namespace common
