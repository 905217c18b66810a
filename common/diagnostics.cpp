#include "common/diagnostics.h"

#include <cstdio>
#include <mutex>
#include <utility>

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

}  // namespace

void diag(std::string_view line)
{
    std::lock_guard<std::mutex> guard(writerLock());
    if (const DiagnosticSink& sink = currentSink()) {
        sink(line);
        return;
    }
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

DiagnosticSink setDiagnosticSink(DiagnosticSink sink)
{
    std::lock_guard<std::mutex> guard(writerLock());
    return std::exchange(currentSink(), std::move(sink));
}

}  // namespace common
