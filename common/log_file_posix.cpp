#include "common/log_file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace common::detail {

const std::string_view kLineEnd = "\n";
const char kPathSeparator = '/';

namespace {

FileId idOf(const struct stat& status)
{
    return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

}  // namespace

std::optional<AppendFile> AppendFile::open(const std::string& path)
{
    // O_APPEND: every write lands at the end, also past another process's.
    // O_CLOEXEC: adb children must not hold the log open.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return std::nullopt;
    return AppendFile(fd);
}

bool AppendFile::writeAll(const char* data, std::size_t left)
{
    while (left > 0) {
        const ssize_t written = ::write(static_cast<int>(m_handle), data, left);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    return true;
}

std::optional<std::uint64_t> AppendFile::size() const
{
    struct stat status {};
    if (!isOpen() || ::fstat(static_cast<int>(m_handle), &status) != 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(status.st_size);
}

std::optional<FileId> AppendFile::id() const
{
    struct stat status {};
    if (!isOpen() || ::fstat(static_cast<int>(m_handle), &status) != 0)
        return std::nullopt;
    return idOf(status);
}

void AppendFile::close() noexcept
{
    if (isOpen())
        ::close(static_cast<int>(std::exchange(m_handle, kNoHandle)));
}

std::optional<FileId> fileIdAt(const std::string& path)
{
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0)
        return std::nullopt;
    return idOf(status);
}

std::optional<MoveLock> MoveLock::tryTake(const AppendFile& file, const FileId&)
{
    // flock locks the open file description: two writers that each opened
    // the log hold different ones and take turns, in one process or two.
    const int fd = static_cast<int>(file.m_handle);
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
        return MoveLock(fd);
    if (errno == EWOULDBLOCK)
        return std::nullopt;
    return MoveLock();
}

void MoveLock::release() noexcept
{
    if (m_handle != kNoHandle)
        ::flock(static_cast<int>(std::exchange(m_handle, kNoHandle)), LOCK_UN);
}

std::optional<std::uint64_t> fileSizeAt(const std::string& path)
{
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(status.st_size);
}

bool replaceFile(const std::string& from, const std::string& to)
{
    return std::rename(from.c_str(), to.c_str()) == 0;
}

bool makeFolders(const std::string& path)
{
    struct stat status {};
    for (std::size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
        const std::string folder = path.substr(0, end);
        // 0700: the XDG base directory rules ask it of a state folder that
        // is made, and the log holds the phones' addresses.
        if (!folder.empty() && ::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
        if (end == std::string::npos)
            break;
    }
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

std::string programFolder()
{
    // What Qt reads too: the link the kernel keeps to the executable.
    std::string path(4096, '\0');
    for (int attempt = 0; attempt < 4; ++attempt) {
        const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
        if (length < 0)
            return {};
        if (static_cast<std::size_t>(length) < path.size()) {
            path.resize(static_cast<std::size_t>(length));
            const std::size_t slash = path.find_last_of('/');
            return slash == std::string::npos ? std::string() : path.substr(0, slash == 0 ? 1 : slash);
        }
        path.resize(path.size() * 4);
    }
    return {};
}

std::string userLogFolder()
{
    // The XDG base directory rules: a relative path in the variable is
    // ignored, as is an empty one.
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state && state[0] == '/')
        return std::string(state) + "/VORNA";
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/')
        return std::string(home) + "/.local/state/VORNA";
    return {};
}

}  // namespace common::detail
