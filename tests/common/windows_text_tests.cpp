// Windows only: the UTF-16 side of the system and the UTF-8 of every
// diagnostic line.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include "common/windows_text.h"

namespace {

bool isUtf8(const std::string& text)
{
    return text.empty()
        || ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr, 0)
        > 0;
}

TEST(WindowsText, Utf8AndUtf16CarryEveryLetterBothWays)
{
    struct Case {
        const char* name;
        std::string utf8;
        std::wstring utf16;
    };
    const std::vector<Case> cases = {
        {"ASCII", "DESKTOP-1", L"DESKTOP-1"},
        // Letters no one ANSI code page holds together.
        {"Vietnamese and Chinese", "M\xC3\x81Y-T\xC3\x8DNH-\xE6\x9C\xBA", L"M\u00C1Y-T\u00CDNH-\u673A"},
        {"beyond the basic plane", "\xF0\x9F\x93\xB1", L"\U0001F4F1"},
        {"empty", "", L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(common::wideFromUtf8(c.utf8), c.utf16);
        EXPECT_EQ(common::utf8FromWide(c.utf16), c.utf8);
    }
    EXPECT_TRUE(common::wideFromUtf8("not UTF-8 \xFF").empty());
}

TEST(WindowsText, SystemMessagesAreOneLineOfUtf8)
{
    struct Case {
        unsigned long code;
        bool known;
    };
    const std::vector<Case> cases = {
        {WSAECONNREFUSED, true},
        {WSAECONNRESET, true},
        {WSAHOST_NOT_FOUND, true},
        {ERROR_FILE_NOT_FOUND, true},
        {0x2FFFFFFF, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        const std::string text = common::systemMessageText(c.code, "System error");
        EXPECT_TRUE(isUtf8(text)) << text;
        EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
        EXPECT_FALSE(text.empty());
        EXPECT_NE(text.back(), ' ');
        if (!c.known) {
            EXPECT_EQ(text, "System error " + std::to_string(c.code));
        }
    }
}

}  // namespace
