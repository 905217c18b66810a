#include "common/log_file.h"

#include <cctype>
#include <string>
#include <utility>

namespace common::detail {

AppendFile::~AppendFile()
{
    close();
}

AppendFile::AppendFile(AppendFile&& other) noexcept : m_handle(std::exchange(other.m_handle, kNoHandle)) {}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept
{
    if (this != &other) {
        close();
        m_handle = std::exchange(other.m_handle, kNoHandle);
    }
    return *this;
}

bool AppendFile::appendLine(std::string_view line)
{
    if (!isOpen())
        return false;
    std::string whole;
    whole.reserve(line.size() + kLineEnd.size());
    whole.append(line).append(kLineEnd);
    return writeAll(whole.data(), whole.size());
}

MoveLock::~MoveLock()
{
    release();
}

MoveLock::MoveLock(MoveLock&& other) noexcept : m_handle(std::exchange(other.m_handle, kNoHandle)) {}

MoveLock& MoveLock::operator=(MoveLock&& other) noexcept
{
    if (this != &other) {
        release();
        m_handle = std::exchange(other.m_handle, kNoHandle);
    }
    return *this;
}

namespace {

std::string_view fileName(std::string_view path)
{
    const std::size_t slash = path.find_last_of("/\\");
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string shownBytes(std::uint64_t bytes)
{
    constexpr std::uint64_t kKiB = 1024;
    constexpr std::uint64_t kMiB = 1024 * kKiB;
    if (bytes != 0 && bytes % kMiB == 0)
        return std::to_string(bytes / kMiB) + " MiB";
    if (bytes != 0 && bytes % kKiB == 0)
        return std::to_string(bytes / kKiB) + " KiB";
    return std::to_string(bytes) + " bytes";
}

bool sameLetters(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

}  // namespace

bool fileSystemKeepsIndexes(std::string_view name)
{
    for (const std::string_view fat : {"FAT", "FAT32", "exFAT"}) {
        if (sameLetters(name, fat))
            return false;
    }
    return true;
}

FileIdentity systemFileIdentity()
{
    return {[](const AppendFile& file, const std::string&) { return file.id(); },
            [](const std::string& path) { return fileIdAt(path); }};
}

RotatingLog::RotatingLog(AppendFile file, std::string path, std::string previousPath, Bounds bounds,
                         FileIdentity identity)
    : m_file(std::move(file)),
      m_identity(std::move(identity)),
      m_fileId(m_identity.ofFile(m_file, path)),
      m_path(std::move(path)),
      m_previousPath(std::move(previousPath)),
      m_bounds(bounds)
{
}

std::optional<RotatingLog> RotatingLog::open(std::string path, std::string previousPath, Bounds bounds,
                                             FileIdentity identity)
{
    auto file = AppendFile::open(path);
    if (!file)
        return std::nullopt;
    return RotatingLog(std::move(*file), std::move(path), std::move(previousPath), bounds, std::move(identity));
}

std::string RotatingLog::notMovedLine() const
{
    return "Log not rotated: " + std::string(fileName(m_path)) + " could not be renamed to "
        + std::string(fileName(m_previousPath)) + " (a program holds one of them open); it grows past "
        + shownBytes(m_bounds.moveAsideAt) + " up to " + shownBytes(m_bounds.growUpTo)
        + ", and each later line tries again";
}

RotatingLog::Size RotatingLog::currentSize()
{
    if (const std::optional<std::uint64_t> size = m_file.size()) {
        m_lastSize = *size;
        m_appendedSinceSize = 0;
        return {*size, true};
    }
    return {m_lastSize + m_appendedSinceSize, false};
}

void RotatingLog::write(std::string_view line)
{
    if (m_file.appendLine(line))
        m_appendedSinceSize += line.size() + kLineEnd.size();
}

bool RotatingLog::reopen()
{
    auto file = AppendFile::open(m_path);
    if (!file)
        return false;
    m_file = std::move(*file);
    m_fileId = m_identity.ofFile(m_file, m_path);
    m_lastSize = 0;
    m_appendedSinceSize = 0;
    return true;
}

bool RotatingLog::nameReachesOwnFile()
{
    const std::optional<FileId> named = m_identity.atPath(m_path);
    if (!named || *named != *m_fileId)
        return false;
    if (named->kept && m_fileId->kept)
        return true;
    // The index alone may be a new log's that took over the index of the
    // file this writer holds. A new log is short where this one is at its
    // bound, so equal sizes as well tell it is this file. A line another
    // writer appends between the two reads makes them differ: this writer
    // then opens the name again, which reaches this same file, and the next
    // line tries again.
    const std::optional<std::uint64_t> mine = m_file.size();
    return mine && fileSizeAt(m_path) == mine;
}

RotatingLog::Room RotatingLog::makeRoom(std::uint64_t lineBytes)
{
    // Two rounds at most: the file the name reaches after another
    // instance's move may be full by now as well.
    for (int round = 0; round < 2; ++round) {
        // A size the system cannot tell never moves the log: a guess could
        // move aside a log far from full, dropping the previous one.
        const Size size = currentSize();
        if (!size.known || size.bytes == 0 || size.bytes + lineBytes <= m_bounds.moveAsideAt)
            return Room::Made;
        if (!m_fileId)
            return Room::MoveFailed;
        bool own = false;
        bool moved = false;
        {
            // Another writer of this file is moving it aside now; this line
            // goes on in it, and the next one finds the new log.
            const std::optional<MoveLock> turn = MoveLock::tryTake(m_file, *m_fileId);
            if (!turn)
                return Room::Made;
            own = nameReachesOwnFile();
            if (own)
                moved = replaceFile(m_path, m_previousPath);
        }  // the turn ends before reopen() closes the file it locks
        if (!own) {
            // Another instance has moved this file aside already (or a user
            // removed it): renaming the name now would move that instance's
            // new log over the full one. Go on in the new log instead.
            if (!reopen())
                return Room::Made;
            continue;
        }
        if (!moved)
            return Room::MoveFailed;
        m_moveFailed = false;
        // Until the new log opens, lines go on in the file just moved aside.
        reopen();
        return Room::Made;
    }
    return Room::Made;
}

std::optional<std::string> RotatingLog::append(std::string_view line)
{
    if (!m_file.isOpen())
        return std::nullopt;
    const std::uint64_t lineBytes = line.size() + kLineEnd.size();
    std::optional<std::string> notice;
    if (makeRoom(lineBytes) == Room::MoveFailed && !m_moveFailed) {
        m_moveFailed = true;
        notice = notMovedLine();
        write(*notice);
    }
    const Size size = currentSize();
    if (size.bytes == 0 || size.bytes + lineBytes <= m_bounds.growUpTo)
        write(line);
    return notice;
}

}  // namespace common::detail
