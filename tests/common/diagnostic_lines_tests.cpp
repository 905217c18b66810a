#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/diagnostics.h"
#include "tests/support/diagnostics_capture.h"
#include "tests/support/temp_dir.h"

namespace {

#ifdef _WIN32
constexpr char kLineEnd[] = "\r\n";
#else
constexpr char kLineEnd[] = "\n";
#endif

// Text from outside as it reaches a diagnostic line: whatever it holds, the
// sink and the log each get exactly one line, with its control characters
// written as \xNN and everything else as it came.
TEST(DiagnosticLines, ControlCharactersFromOutsideAreEscapedSoOneEchoIsOneLine)
{
    struct Case {
        const char* name;
        std::string text;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"a forged line after a line feed", "ok\nNew connection from ('10.0.0.9', 5555)",
         "ok\\x0ANew connection from ('10.0.0.9', 5555)"},
        {"a carriage return alone", "Th\xC3\xB4ng b\xC3\xA1o\rL\xE1\xBB\x97i", "Th\xC3\xB4ng b\xC3\xA1o\\x0DL\xE1\xBB\x97i"},
        {"CRLF inside JSON's white space", "{\"data\":[],\r\n\"x\":1}", "{\"data\":[],\\x0D\\x0A\"x\":1}"},
        {"a line ending in a line feed", "abc\n", "abc\\x0A"},
        {"a tab, which ends no line", "10.0.0.9:5555\tdevice", "10.0.0.9:5555\tdevice"},
        {"a terminal escape", "\x1B[2Jx", "\\x1B[2Jx"},
        {"a NUL and a DEL", std::string("a\0b\x7F", 4), "a\\x00b\\x7F"},
        {"every other byte as it came", "\\x0A \xC3\xB4 \xE2\x80\xA8 \xFF ~", "\\x0A \xC3\xB4 \xE2\x80\xA8 \xFF ~"},
        {"empty", "", ""},
    };
    testing_support::TempDir dir;
    ASSERT_TRUE(common::startDiagnosticsLog(dir.path()));
    testing_support::DiagnosticsCapture capture;
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(common::escapeControlCharacters(c.text), c.line);
        common::diag(c.text);
        expected.push_back(c.line);
    }
    common::stopDiagnosticsLog();
    EXPECT_EQ(capture.lines(), expected);

    std::ifstream in(std::filesystem::u8path(dir.path() + "/" + std::string(common::kLogFileName)),
                     std::ios::binary);
    const std::string log{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::string written;
    for (const std::string& line : expected)
        written += line + kLineEnd;
    EXPECT_EQ(log, written);
}

}  // namespace
