#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QUrl>

#include "service/token_file.h"
#include "tests/support/temp_dir.h"

namespace {

using Tokens = std::optional<std::vector<std::string>>;

struct LinesCase {
    const char* name;
    std::string bytes;
    Tokens expected;
};

const std::vector<LinesCase> kLinesCases = {
    {"lf", "a\nb\n", std::vector<std::string>{"a", "b"}},
    {"crlf", "a\r\nb\r\n", std::vector<std::string>{"a", "b"}},
    {"lone cr", "a\rb\r", std::vector<std::string>{"a", "b"}},
    {"mixed breaks", "a\r\n\rb\nc", std::vector<std::string>{"a", "", "b", "c"}},
    {"no final break", "a\nlast", std::vector<std::string>{"a", "last"}},
    {"empty lines", "\n\na\n\n", std::vector<std::string>{"", "", "a", ""}},
    {"spaces kept", "  \n a b \n\t\n", std::vector<std::string>{"  ", " a b ", "\t"}},
    {"empty file", "", std::vector<std::string>{}},
    {"one break", "\n", std::vector<std::string>{""}},
    {"crlf one break", "\r\n", std::vector<std::string>{""}},
    {"bom dropped", "\xEF\xBB\xBF" "abc\r\ndef", std::vector<std::string>{"abc", "def"}},
    {"bom only", "\xEF\xBB\xBF", std::vector<std::string>{}},
    {"bom later kept", "a\n\xEF\xBB\xBF" "b", std::vector<std::string>{"a", "\xEF\xBB\xBF" "b"}},
    {"non-ascii", "t\xC3\xB4ken-\xC4\x90\n", std::vector<std::string>{"t\xC3\xB4ken-\xC4\x90"}},
    {"four-byte char", "\xF0\x9F\x98\x80\n", std::vector<std::string>{"\xF0\x9F\x98\x80"}},
    {"invalid byte", "a\n\xFF\n", std::nullopt},
    {"latin-1 text", "caf\xE9\n", std::nullopt},
    {"overlong", "\xC0\xAF", std::nullopt},
    {"truncated sequence", "ok\n\xE1\x80", std::nullopt},
    {"surrogate", "\xED\xA0\x80", std::nullopt},
    {"past U+10FFFF", "\xF4\x90\x80\x80", std::nullopt},
    {"utf-16 file", std::string("\xFF\xFE" "a\0\n\0", 6), std::nullopt},
};

TEST(TokenLines, SplitsAndValidates)
{
    for (const LinesCase& c : kLinesCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(service::splitTokenLines(c.bytes), c.expected);
    }
}

TEST(GetToken, ReadsTheFileUnderBinOfTheProgramDirectory)
{
    testing_support::TempDir dir("vorna token");
    const std::string programDir = dir.path() + "/program dir with spaces";
    for (const LinesCase& c : kLinesCases) {
        SCOPED_TRACE(c.name);
        dir.writeFile("program dir with spaces/bin/token.txt", c.bytes);
        EXPECT_EQ(service::GetToken(programDir), c.expected);
    }
}

TEST(GetToken, ReadsAfreshEveryCall)
{
    testing_support::TempDir dir;
    dir.writeFile("bin/token.txt", "one\n");
    EXPECT_EQ(service::GetToken(dir.path()), Tokens(std::vector<std::string>{"one"}));
    dir.writeFile("bin/token.txt", "one\ntwo\n");
    EXPECT_EQ(service::GetToken(dir.path()), Tokens(std::vector<std::string>{"one", "two"}));
}

TEST(GetToken, FailsWhenTheFileCannotBeRead)
{
    testing_support::TempDir dir;
    EXPECT_EQ(service::GetToken(dir.path()), std::nullopt) << "missing";
    dir.writeFile("bin/token.txt/inside", "");
    EXPECT_EQ(service::GetToken(dir.path()), std::nullopt) << "a directory in its place";
}

TEST(OpenFileToken, OpensAnExistingFileOnly)
{
    testing_support::TempDir dir("vorna open");
    std::vector<QUrl> opened;
    const service::UrlOpener recorder = [&opened](const QUrl& url) {
        opened.push_back(url);
        return true;
    };

    EXPECT_FALSE(service::open_file_Token(dir.path(), recorder));
    EXPECT_TRUE(opened.empty());
    EXPECT_FALSE(service::GetToken(dir.path())) << "a missing file is not created";

    const std::string path = dir.writeFile("bin/token.txt", "abc\n");
    EXPECT_TRUE(service::open_file_Token(dir.path(), recorder));
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], QUrl::fromLocalFile(QString::fromStdString(path)));

    EXPECT_FALSE(service::open_file_Token(dir.path(), [](const QUrl&) { return false; }))
        << "the opener's failure is passed on";
}

}  // namespace
