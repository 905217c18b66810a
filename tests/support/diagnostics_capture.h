#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "common/diagnostics.h"

namespace testing_support {

// Collects every diagnostic line written while it lives, from any thread,
// and restores the previous sink when it goes.
class DiagnosticsCapture {
public:
    DiagnosticsCapture();
    ~DiagnosticsCapture();
    DiagnosticsCapture(const DiagnosticsCapture&) = delete;
    DiagnosticsCapture& operator=(const DiagnosticsCapture&) = delete;

    std::vector<std::string> lines() const;

    // Waits until some line starts with `prefix` (or the timeout passes) and
    // returns it; an empty string means none came.
    std::string waitForLineStartingWith(const std::string& prefix,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // Waits until at least `count` lines have been written.
    bool waitForCount(std::size_t count,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    mutable std::mutex m_lock;
    mutable std::condition_variable m_changed;
    std::vector<std::string> m_lines;
    common::DiagnosticSink m_previous;
};

}  // namespace testing_support
