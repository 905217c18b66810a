#include "tests/support/diagnostics_capture.h"

namespace testing_support {

DiagnosticsCapture::DiagnosticsCapture()
{
    m_previous = common::setDiagnosticSink([this](std::string_view line) {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_lines.emplace_back(line);
        }
        m_changed.notify_all();
    });
}

DiagnosticsCapture::~DiagnosticsCapture()
{
    common::setDiagnosticSink(std::move(m_previous));
}

std::vector<std::string> DiagnosticsCapture::lines() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_lines;
}

std::string DiagnosticsCapture::waitForLineStartingWith(const std::string& prefix,
                                                        std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> guard(m_lock);
    std::string found;
    m_changed.wait_for(guard, timeout, [&] {
        for (const std::string& line : m_lines) {
            if (line.rfind(prefix, 0) == 0) {
                found = line;
                return true;
            }
        }
        return false;
    });
    return found;
}

bool DiagnosticsCapture::waitForCount(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> guard(m_lock);
    return m_changed.wait_for(guard, timeout, [&] { return m_lines.size() >= count; });
}

}  // namespace testing_support
