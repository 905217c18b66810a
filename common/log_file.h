#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The file under the diagnostics log (log_file.cpp), with the parts that
// differ between Windows and elsewhere in log_file_posix.cpp and
// log_file_win.cpp. Used by diagnostics.cpp only.
namespace common::detail {

// A file opened for appending, closed exactly once by its one owner. It is
// never inherited by a child process (adb), and other processes may read,
// append to, rename or delete it while it is open: a second instance of the
// program writes the same log, and a user may open it meanwhile.
class AppendFile {
public:
    enum class Start { Keep, Empty };

    AppendFile() = default;
    ~AppendFile();
    AppendFile(AppendFile&& other) noexcept;
    AppendFile& operator=(AppendFile&& other) noexcept;
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;

    // Opens `path` (UTF-8), creating it when missing; Start::Empty also
    // truncates it. Nothing when it cannot be opened (a folder the user may
    // not write, a path that is a directory).
    static std::optional<AppendFile> open(const std::string& path, Start start);

    bool isOpen() const { return m_handle != kNoHandle; }

    // Appends `line` and the platform's line end ("\r\n" on Windows, where
    // Notepad reads it, "\n" elsewhere) with one write, so that lines of
    // two processes appending at once stay whole. False when it failed.
    bool appendLine(std::string_view line);

    // The file's size now, with what other processes appended.
    std::uint64_t size() const;

    void close() noexcept;

private:
    explicit AppendFile(std::intptr_t handle) : m_handle(handle) {}

    // Writes all `size` bytes with as few calls as the system allows.
    bool writeAll(const char* data, std::size_t size);

    static constexpr std::intptr_t kNoHandle = -1;
    std::intptr_t m_handle = kNoHandle;
};

// The line end appendLine() writes.
extern const std::string_view kLineEnd;

// Renames `from` to `to` (UTF-8 paths), replacing `to`; false when it failed.
bool replaceFile(const std::string& from, const std::string& to);

}  // namespace common::detail
