#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// The file under the diagnostics log (log_file.cpp), with the parts that
// differ between Windows and elsewhere in log_file_posix.cpp and
// log_file_win.cpp. Used by diagnostics.cpp only.
namespace common::detail {

// Which file a name or a handle reaches: the volume serial number and file
// index on Windows, the device and inode elsewhere. Two equal ids are the
// same file, whatever its name is now, where `kept` holds for both.
struct FileId {
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
    // False where the file system may give the index of a renamed file to a
    // new one (FAT and exFAT, where the index comes from the directory
    // entry), or where the system cannot tell which file system it is: two
    // equal ids may then be two files. Not part of the comparison.
    bool kept = true;

    bool operator==(const FileId& other) const { return volume == other.volume && index == other.index; }
    bool operator!=(const FileId& other) const { return !(*this == other); }
};

// A file opened for appending, closed exactly once by its one owner. It is
// never inherited by a child process (adb), and other processes may read,
// append to, rename or delete it while it is open: a second instance of the
// program writes the same log, and a user may open it meanwhile.
class AppendFile {
public:
    AppendFile() = default;
    ~AppendFile();
    AppendFile(AppendFile&& other) noexcept;
    AppendFile& operator=(AppendFile&& other) noexcept;
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;

    // Opens `path` (UTF-8), creating it when missing, keeping what it holds.
    // Nothing when it cannot be opened (a folder the user may not write, a
    // path that is a directory).
    static std::optional<AppendFile> open(const std::string& path);

    bool isOpen() const { return m_handle != kNoHandle; }

    // Appends `line` and the platform's line end ("\r\n" on Windows, where
    // Notepad reads it, "\n" elsewhere) with one write, so that lines of
    // two processes appending at once stay whole. False when it failed.
    bool appendLine(std::string_view line);

    // The file's size now, with what other processes appended; nothing when
    // the system cannot tell.
    std::optional<std::uint64_t> size() const;

    // The file this handle reaches, wherever it has been renamed to since;
    // nothing when the system cannot tell.
    std::optional<FileId> id() const;

    void close() noexcept;

private:
    friend class MoveLock;
    explicit AppendFile(std::intptr_t handle) : m_handle(handle) {}

    // Writes all `size` bytes with as few calls as the system allows.
    bool writeAll(const char* data, std::size_t size);

    static constexpr std::intptr_t kNoHandle = -1;
    std::intptr_t m_handle = kNoHandle;
};

// The line end appendLine() writes.
extern const std::string_view kLineEnd;

// Taken by a writer while it checks that the log's name still reaches the
// file it holds and renames it: writers of the same file, in any process,
// take turns, so that no two of them both find the name theirs and rename
// it one after the other (the second would move the first one's new log
// over the full one). A lock on the open file (flock) elsewhere; a named
// mutex of the file's id, in the session's namespace, on Windows, where a
// handle opened for appending only cannot take a byte-range lock.
class MoveLock {
public:
    // The lock for `file`, whose id is `id`; nothing when another writer
    // holds it now (it is moving that file aside). Where the system has no
    // such lock for the file (a file system without flock), a lock that
    // holds nothing: the writer then goes on as it would without one.
    static std::optional<MoveLock> tryTake(const AppendFile& file, const FileId& id);

    MoveLock() = default;
    ~MoveLock();
    MoveLock(MoveLock&& other) noexcept;
    MoveLock& operator=(MoveLock&& other) noexcept;
    MoveLock(const MoveLock&) = delete;
    MoveLock& operator=(const MoveLock&) = delete;

private:
    explicit MoveLock(std::intptr_t handle) : m_handle(handle) {}
    void release() noexcept;

    static constexpr std::intptr_t kNoHandle = -1;
    std::intptr_t m_handle = kNoHandle;
};

// The file `path` (UTF-8) names now; nothing when there is none or the
// system cannot tell.
std::optional<FileId> fileIdAt(const std::string& path);

// The size of the file `path` (UTF-8) names now; nothing when there is none
// or the system cannot tell.
std::optional<std::uint64_t> fileSizeAt(const std::string& path);

// Renames `from` to `to` (UTF-8 paths), replacing `to`; false when it failed.
bool replaceFile(const std::string& from, const std::string& to);

// Whether the file system named `name` (as GetVolumeInformation names it)
// keeps a file's index for that file alone: false for "FAT", "FAT32" and
// "exFAT", in any case.
bool fileSystemKeepsIndexes(std::string_view name);

// Where a log reads which file it holds and which one its name reaches.
// The system's own (AppendFile::id, fileIdAt) in the program; tests give a
// file system's behaviour that this one does not have.
struct FileIdentity {
    // The file `file`, opened by the name `openedAs`, reaches now.
    std::function<std::optional<FileId>(const AppendFile& file, const std::string& openedAs)> ofFile;
    // The file `path` names now.
    std::function<std::optional<FileId>(const std::string& path)> atPath;
};
FileIdentity systemFileIdentity();

// The directory separator that paths shown to a user carry: a backslash on
// Windows, '/' elsewhere.
extern const char kPathSeparator;

// Makes the folder `path` (UTF-8) and any of its parents that are missing;
// true when it is a folder afterwards. Elsewhere than on Windows, each new
// one is its owner's alone (0700); on Windows a new folder takes its
// parent's access rules.
bool makeFolders(const std::string& path);

// The folder of the running executable (UTF-8, with the system's
// separators), read from the system without Qt; empty when it cannot tell.
std::string programFolder();

// The per-user folder for the log of a program whose own folder cannot
// hold it: %LOCALAPPDATA%\VORNA on Windows, $XDG_STATE_HOME/VORNA
// elsewhere ($HOME/.local/state/VORNA when that is unset, empty or not an
// absolute path). Not made here; empty when there is none.
std::string userLogFolder();

// The log at `path`, moved aside to `previousPath` when it would pass its
// bound. More than one process may write the same log: each holds its own
// handle, and the one whose line reaches the bound first moves the file
// aside; the others find that the name reaches another file now and go on
// in that one.
class RotatingLog {
public:
    struct Bounds {
        // A line that would take a non-empty log past this many bytes first
        // moves the log aside.
        std::uint64_t moveAsideAt = 0;
        // While the log cannot be moved aside it grows on up to this many
        // bytes; lines past it are left out until a move succeeds.
        std::uint64_t growUpTo = 0;
    };

    // Opens the log at `path` (UTF-8) for appending; nothing when it cannot
    // be opened.
    static std::optional<RotatingLog> open(std::string path, std::string previousPath, Bounds bounds,
                                           FileIdentity identity = systemFileIdentity());

    // Appends `line` whole, after making room for it. When the log could
    // not be moved aside at its bound, the log first gets one line saying
    // so (once, until a move succeeds again), which is returned so that the
    // caller can show it wherever else its lines go. A failed write (a full
    // disk) loses that line from the log only.
    std::optional<std::string> append(std::string_view line);

    // The line append() writes when the log cannot be moved aside.
    std::string notMovedLine() const;

private:
    RotatingLog(AppendFile file, std::string path, std::string previousPath, Bounds bounds, FileIdentity identity);

    // The size of the open file, or, when the system cannot tell (known
    // false), the last size it told plus what this writer appended since:
    // no more than the file holds, as other writers only add to it.
    struct Size {
        std::uint64_t bytes = 0;
        bool known = false;
    };
    Size currentSize();

    // Appends `line`, counting what was appended.
    void write(std::string_view line);

    // Goes on in the file `m_path` names now; on failure keeps writing to
    // the file it has, and a later line tries again.
    bool reopen();

    enum class Room { Made, MoveFailed };
    Room makeRoom(std::uint64_t lineBytes);

    // Whether the log's name reaches the file this writer holds, judged
    // while its turn is held.
    bool nameReachesOwnFile();

    AppendFile m_file;
    FileIdentity m_identity;
    // Which file m_file reaches, read when it was opened: a file's id does
    // not change while it is open, and reading it takes milliseconds under
    // Wine.
    std::optional<FileId> m_fileId;
    std::string m_path;
    std::string m_previousPath;
    Bounds m_bounds;
    std::uint64_t m_lastSize = 0;
    std::uint64_t m_appendedSinceSize = 0;
    bool m_moveFailed = false;
};

}  // namespace common::detail
