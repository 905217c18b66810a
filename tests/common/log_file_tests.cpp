#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/log_file.h"
#include "tests/common/log_reading.h"
#include "tests/support/temp_dir.h"

#ifdef _WIN32
#include "common/windows_text.h"
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

namespace {

namespace fs = std::filesystem;
using common::detail::AppendFile;
using common::detail::RotatingLog;
using testing_support::fileSize;
using testing_support::logLines;

// Small bounds, so that a test moves the log aside many times in a few
// hundred lines.
constexpr RotatingLog::Bounds kBounds{4096, 8192};

// A line of `bytes` characters that starts with `label`.
std::string lineOf(const std::string& label, std::size_t bytes = 99)
{
    std::string line = label + " ";
    line.resize(std::max(bytes, line.size()), '.');
    return line;
}

// A log and its previous file in a folder of their own.
class LogFolder : public ::testing::Test {
public:
    std::string logPath() const { return m_dir.path() + "/VORNA.log"; }
    std::string previousPath() const { return m_dir.path() + "/VORNA.log.1"; }

protected:
    testing_support::TempDir m_dir{"vorna-log-file"};
};

// The size read needs its own right on a Windows handle opened for
// appending only; the id is what tells whether the name still reaches it.
TEST_F(LogFolder, AnAppendFileTellsItsSizeWithOtherWritersAndWhichFileItIs)
{
    auto mine = AppendFile::open(logPath());
    auto other = AppendFile::open(logPath());
    ASSERT_TRUE(mine && other);
    ASSERT_TRUE(mine->appendLine("first"));
    ASSERT_TRUE(other->appendLine("second, from another writer"));
    ASSERT_TRUE(mine->appendLine("third"));
    EXPECT_EQ(mine->size(), std::optional<std::uint64_t>(fileSize(logPath())));
    EXPECT_EQ(logLines(logPath()), (std::vector<std::string>{"first", "second, from another writer", "third"}));

    ASSERT_TRUE(mine->id().has_value());
    EXPECT_EQ(mine->id(), other->id());
    EXPECT_EQ(mine->id(), common::detail::fileIdAt(logPath()));
    m_dir.writeFile("other.log", "x\n");
    EXPECT_NE(mine->id(), common::detail::fileIdAt(m_dir.path() + "/other.log"));

    // Renamed while open, the handle still reaches the same file, and the
    // old name reaches nothing (or, once made again, another file). Wine
    // reads the volume serial of a handle whose file was renamed as 0 (not
    // so on Windows); the file index alone shows it is the same file.
    ASSERT_TRUE(common::detail::replaceFile(logPath(), previousPath()));
    ASSERT_TRUE(mine->id() && common::detail::fileIdAt(previousPath()));
    EXPECT_EQ(mine->id()->index, common::detail::fileIdAt(previousPath())->index);
    EXPECT_EQ(common::detail::fileIdAt(logPath()), std::nullopt);
    auto fresh = AppendFile::open(logPath());
    ASSERT_TRUE(fresh);
    EXPECT_NE(mine->id(), common::detail::fileIdAt(logPath()));
    EXPECT_EQ(mine->size(), std::optional<std::uint64_t>(fileSize(previousPath())));
}

// What keeps the rename of a log at its bound from succeeding, until
// `release` is called.
struct Hold {
    std::function<void()> release;
};

// A folder in the place of the previous log: a file cannot be renamed over
// it, whoever asks (tests run as root here, where permissions would not
// refuse).
Hold folderInPlaceOf(const std::string& path)
{
    fs::remove_all(fs::u8path(path));
    fs::create_directories(fs::u8path(path + "/held"));
    return {[path] { fs::remove_all(fs::u8path(path)); }};
}

#ifdef _WIN32
// A reader that does not share delete (a .NET FileShare.ReadWrite reader
// such as Get-Content -Wait, a tail tool, a virus scan): neither the file it
// holds nor a file in its place can be renamed while it is open.
Hold readerWithoutDeleteSharing(const std::string& path)
{
    const HANDLE file = ::CreateFileW(common::wideFromUtf8(path).c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(file, INVALID_HANDLE_VALUE) << "cannot open " << path << ": " << ::GetLastError();
    return {[file] { ::CloseHandle(file); }};
}
#endif

// A log that cannot be moved aside used to be emptied in place. It keeps
// every line up to its further bound instead, says so once, and moves
// aside whole at the first line after the rename can succeed.
TEST_F(LogFolder, ALogThatCannotMoveAsideKeepsItsLinesUpToItsFurtherBoundAndMovesLater)
{
    struct Case {
        const char* name;
        std::function<Hold(const LogFolder&)> hold;
        // The previous log before the test, when it has one.
        std::vector<std::string> olderLines;
    };
    std::vector<Case> cases = {
        {"a folder in the place of the previous log",
         [](const LogFolder& folder) { return folderInPlaceOf(folder.previousPath()); },
         {}},
#ifdef _WIN32
        {"a reader of the log without delete sharing",
         [](const LogFolder& folder) { return readerWithoutDeleteSharing(folder.logPath()); },
         {"an older log"}},
        {"a reader of the previous log without delete sharing",
         [](const LogFolder& folder) { return readerWithoutDeleteSharing(folder.previousPath()); },
         {"an older log"}},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(fs::u8path(logPath()));
        fs::remove_all(fs::u8path(previousPath()));
        if (!c.olderLines.empty())
            m_dir.writeFile("VORNA.log.1", c.olderLines.front() + "\n");
        auto log = RotatingLog::open(logPath(), previousPath(), kBounds);
        ASSERT_TRUE(log);
        Hold hold = c.hold(*this);

        // Three bounds' worth: past the bound, then past the further bound.
        std::vector<std::string> expected;
        std::vector<std::string> left;
        int notices = 0;
        for (int i = 0; i < 120; ++i) {
            const std::string line = lineOf(std::to_string(i));
            const std::size_t before = fileSize(logPath());
            if (const std::optional<std::string> notice = log->append(line)) {
                ++notices;
                EXPECT_EQ(*notice, log->notMovedLine());
                expected.push_back(*notice);
            }
            (fileSize(logPath()) > before ? expected : left).push_back(line);
        }
        EXPECT_EQ(notices, 1);
        EXPECT_EQ(log->notMovedLine(),
                  "Log not rotated: VORNA.log could not be renamed to VORNA.log.1 (a program holds one of them "
                  "open); it grows past 4 KiB up to 8 KiB, and each later line tries again");
        EXPECT_EQ(logLines(logPath()), expected);
        EXPECT_LE(fileSize(logPath()), kBounds.growUpTo);
        EXPECT_GT(fileSize(logPath()), kBounds.growUpTo - 2 * lineOf("").size());
        // Only lines past the further bound are left out.
        ASSERT_FALSE(left.empty());
        EXPECT_EQ(left.front(), lineOf(std::to_string(120 - left.size())));

        hold.release();
        ASSERT_FALSE(log->append("after the hold").has_value());
        EXPECT_EQ(logLines(previousPath()), expected);
        EXPECT_EQ(logLines(logPath()), std::vector<std::string>{"after the hold"});

        // Held again at the next bound: a new episode, a new notice.
        Hold again = c.hold(*this);
        notices = 0;
        for (int i = 0; i < 50; ++i)
            notices += log->append(lineOf("again " + std::to_string(i))).has_value() ? 1 : 0;
        EXPECT_EQ(notices, 1);
        again.release();
    }
}

// When the name reaches no file it can open (another instance moved the
// log aside and a folder took its name), the writer goes on in the file it
// has, and opens the name again at a later line once it can.
TEST_F(LogFolder, AWriterThatCannotOpenTheLogAgainGoesOnInItsFileAndOpensItLater)
{
    auto log = RotatingLog::open(logPath(), previousPath(), kBounds);
    ASSERT_TRUE(log);
    std::vector<std::string> written;
    for (int i = 0; i < 40; ++i) {
        written.push_back(lineOf(std::to_string(i)));
        ASSERT_FALSE(log->append(written.back()).has_value());
    }
    ASSERT_TRUE(common::detail::replaceFile(logPath(), previousPath()));
    fs::create_directories(fs::u8path(logPath()));
    for (int i = 40; i < 45; ++i) {
        written.push_back(lineOf(std::to_string(i)));
        EXPECT_FALSE(log->append(written.back()).has_value());
    }
    EXPECT_EQ(logLines(previousPath()), written);

    fs::remove_all(fs::u8path(logPath()));
    EXPECT_FALSE(log->append("in the log again").has_value());
    EXPECT_EQ(logLines(previousPath()), written);
    EXPECT_EQ(logLines(logPath()), std::vector<std::string>{"in the log again"});
}

// Two writers that both find the name theirs at the bound would both
// rename it, the second moving the first one's new log over the full one.
// They take turns: while another writer of the same file holds its turn
// (from another thread: a Windows mutex is its owner thread's again), a
// writer leaves the move to it and appends, and moves the log itself once
// the turn is free.
TEST_F(LogFolder, AWriterLeavesTheMoveToAnotherWriterOfTheFileThatIsMovingIt)
{
    auto log = RotatingLog::open(logPath(), previousPath(), kBounds);
    ASSERT_TRUE(log);
    std::vector<std::string> written;
    for (int i = 0; i < 40; ++i) {
        written.push_back(lineOf(std::to_string(i)));
        ASSERT_FALSE(log->append(written.back()).has_value());
    }
    auto other = AppendFile::open(logPath());
    ASSERT_TRUE(other && other->id());

    std::promise<bool> taken;
    std::promise<void> done;
    std::thread holder([&] {
        std::optional<common::detail::MoveLock> turn = common::detail::MoveLock::tryTake(*other, *other->id());
        taken.set_value(turn.has_value());
        done.get_future().wait();
    });
    auto tookIt = taken.get_future();
    ASSERT_EQ(tookIt.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(tookIt.get());
    auto third = AppendFile::open(logPath());
    ASSERT_TRUE(third);
    EXPECT_FALSE(common::detail::MoveLock::tryTake(*third, *other->id()).has_value());
    written.push_back(lineOf("while the other writer moves it"));
    EXPECT_FALSE(log->append(written.back()).has_value());
    EXPECT_FALSE(fs::exists(fs::u8path(previousPath())));
    EXPECT_EQ(logLines(logPath()), written);
    done.set_value();
    holder.join();

    EXPECT_FALSE(log->append("after its turn").has_value());
    EXPECT_EQ(logLines(previousPath()), written);
    EXPECT_EQ(logLines(logPath()), std::vector<std::string>{"after its turn"});
}

// FAT and exFAT give a file the index of its directory entry, and a rename
// can change it: the new log another instance starts can take the index
// that the file this writer holds had. The identity below does so: a file
// reaches the index of the name it was opened by, whatever it is renamed
// to, and a name the index of its own slot. Taken at its word, it lets a
// writer holding the moved-aside log find the name its own and move the new
// log over the full one, deleting that one. Not so where the id says the
// file system does not keep indexes.
TEST_F(LogFolder, OnAFileSystemThatGivesAnIndexToANewFileTheMovedLogIsKept)
{
    const auto slot = [this](const std::string& path) -> std::uint64_t { return path == logPath() ? 1 : 2; };
    common::detail::FileIdentity fat;
    fat.ofFile = [slot](const AppendFile&, const std::string& openedAs) {
        return std::optional<common::detail::FileId>({7, slot(openedAs), false});
    };
    fat.atPath = [slot](const std::string& path) -> std::optional<common::detail::FileId> {
        if (!fs::exists(fs::u8path(path)))
            return std::nullopt;
        return common::detail::FileId{7, slot(path), false};
    };
    auto a = RotatingLog::open(logPath(), previousPath(), kBounds, fat);
    auto b = RotatingLog::open(logPath(), previousPath(), kBounds, fat);
    ASSERT_TRUE(a && b);
    std::vector<std::string> full;
    for (int i = 0; i < 40; ++i) {
        full.push_back(lineOf("A " + std::to_string(i)));
        ASSERT_FALSE(a->append(full.back()).has_value());
    }
    // B moves the full log aside and starts the new one, which takes the
    // index A's file had.
    ASSERT_FALSE(b->append(lineOf("B")).has_value());
    EXPECT_EQ(logLines(previousPath()), full);
    ASSERT_EQ(logLines(logPath()), std::vector<std::string>{lineOf("B")});

    // A, holding the moved-aside file, goes on in the new log.
    ASSERT_FALSE(a->append(lineOf("A after the move")).has_value());
    EXPECT_EQ(logLines(previousPath()), full);
    EXPECT_EQ(logLines(logPath()), (std::vector<std::string>{lineOf("B"), lineOf("A after the move")}));

    // A single writer on such a file system still moves its log aside.
    for (int i = 0; i < 40; ++i)
        ASSERT_FALSE(a->append(lineOf("A " + std::to_string(i))).has_value());
    EXPECT_EQ(logLines(previousPath()).front(), lineOf("B"));
}

// The file systems whose index is not a file's own.
TEST(FileSystems, FatAndExFatDoNotKeepIndexes)
{
    const std::vector<std::pair<const char*, bool>> cases = {
        {"NTFS", true}, {"ReFS", true}, {"FAT", false}, {"FAT32", false}, {"exFAT", false},
        {"EXFAT", false}, {"fat32", false},
    };
    for (const auto& [name, keeps] : cases)
        EXPECT_EQ(common::detail::fileSystemKeepsIndexes(name), keeps) << name;
}

// A second process writing the same log (a second instance of the
// program), driven line by line through its standard input.
class Writer {
public:
    Writer(const std::string& log, const std::string& previous)
    {
        m_process.setProgram(QStringLiteral(LOG_WRITER));
        m_process.setArguments({QString::fromStdString(log), QString::fromStdString(previous),
                                QString::number(kBounds.moveAsideAt), QString::number(kBounds.growUpTo)});
        m_process.start();
        m_started = m_process.waitForStarted(10000);
    }
    ~Writer()
    {
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(10000))
            m_process.kill();
        m_process.waitForFinished(10000);
    }

    bool started() const { return m_started; }

    // Has the writer append `lines`, and returns the notices it wrote.
    std::vector<std::string> append(const std::vector<std::string>& lines)
    {
        for (const std::string& line : lines)
            m_process.write(QByteArray::fromStdString(line + "\n"));
        std::vector<std::string> notices;
        std::size_t answered = 0;
        while (answered < lines.size()) {
            if (!m_process.canReadLine() && !m_process.waitForReadyRead(10000)) {
                ADD_FAILURE() << "the writer answered " << answered << " of " << lines.size() << " lines";
                break;
            }
            while (m_process.canReadLine()) {
                const std::string answer = m_process.readLine().trimmed().toStdString();
                if (answer == "ok")
                    ++answered;
                else
                    notices.push_back(answer);
            }
        }
        return notices;
    }

private:
    QProcess m_process;
    bool m_started = false;
};

// Two instances share the log. When one moves it aside, the other's handle
// follows the file to its new name, where it is over the bound; it used to
// rename the first one's new log over the full previous one then, and the
// previous log was lost at every move. After every step of both writers,
// the previous log and the log hold the latest lines written, in order and
// with none missing, and the previous log is a full one.
TEST_F(LogFolder, TwoProcessesWritingOneLogKeepTheWholePreviousLogAtEveryMove)
{
    Writer a(logPath(), previousPath());
    Writer b(logPath(), previousPath());
    ASSERT_TRUE(a.started() && b.started());
    struct Step {
        Writer& writer;
        char name;
        int lines;
    };
    // Each writer moves the log aside in turn and goes on after the other's
    // moves; short turns; then B moves it twice while A, idle, still holds
    // the file B's second move replaces.
    const std::vector<Step> steps = {
        {a, 'A', 60}, {b, 'B', 1}, {a, 'A', 45}, {b, 'B', 30}, {a, 'A', 1},  {a, 'A', 30}, {b, 'B', 50},
        {a, 'A', 5},  {b, 'B', 5}, {a, 'A', 5},  {b, 'B', 5},  {a, 'A', 40},
        {b, 'B', 10}, {b, 'B', 40}, {b, 'B', 40}, {a, 'A', 1},
    };
    const std::size_t fullAtLeast = kBounds.moveAsideAt - 2 * (lineOf("").size() + 2);
    std::vector<std::string> written;
    std::vector<std::string> previousFirstLines;
    int number = 0;
    for (const Step& step : steps) {
        std::vector<std::string> lines;
        for (int i = 0; i < step.lines; ++i)
            lines.push_back(lineOf(std::string(1, step.name) + " " + std::to_string(number++)));
        SCOPED_TRACE(lines.back());
        EXPECT_EQ(step.writer.append(lines), std::vector<std::string>{});
        written.insert(written.end(), lines.begin(), lines.end());

        const std::vector<std::string> previous = logLines(previousPath());
        std::vector<std::string> both = previous;
        const std::vector<std::string> current = logLines(logPath());
        both.insert(both.end(), current.begin(), current.end());
        ASSERT_LE(both.size(), written.size());
        EXPECT_TRUE(std::equal(both.begin(), both.end(), written.end() - static_cast<std::ptrdiff_t>(both.size())))
            << "a line is missing or out of place";
        EXPECT_LE(fileSize(logPath()), kBounds.moveAsideAt);
        if (!previous.empty()) {
            EXPECT_GE(fileSize(previousPath()), fullAtLeast) << "the previous log is not a full one";
            EXPECT_LE(fileSize(previousPath()), kBounds.moveAsideAt);
            if (previousFirstLines.empty() || previousFirstLines.back() != previous.front())
                previousFirstLines.push_back(previous.front());
        }
    }
    // 368 lines, 40 to a file: nine moves aside, four by A and five by B.
    EXPECT_EQ(previousFirstLines.size(), 9u);
    // Nothing else is left beside them, once no writer holds an old file.
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(fs::u8path(m_dir.path())))
        names.push_back(entry.path().filename().u8string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"VORNA.log", "VORNA.log.1"}));
}

}  // namespace
