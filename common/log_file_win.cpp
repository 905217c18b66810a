#include "common/log_file.h"

#include "common/windows_text.h"

#include <algorithm>
#include <string>
#include <utility>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <shlobj.h>

// Paths go through the wide file calls: the program's folder may hold
// letters outside the ANSI code page (a Vietnamese user name).
namespace common::detail {

const std::string_view kLineEnd = "\r\n";
const char kPathSeparator = '\\';

namespace {

// Sharing read, write and delete lets another instance append, a user
// read, and either instance rename the file to rotate it. No security
// attributes: the handle is not inheritable, so no adb child holds it.
constexpr DWORD kSharing = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE native(std::intptr_t handle)
{
    return reinterpret_cast<HANDLE>(handle);
}

// On FAT and exFAT a file's index comes from its directory entry, and a
// rename can change it (BY_HANDLE_FILE_INFORMATION, Remarks): a new file
// may then take the index a renamed one had.
bool indexesKept(HANDLE file)
{
    wchar_t name[MAX_PATH + 1] = {};
    if (!::GetVolumeInformationByHandleW(file, nullptr, 0, nullptr, nullptr, nullptr, name, MAX_PATH + 1))
        return false;
    return fileSystemKeepsIndexes(utf8FromWide(name));
}

std::optional<FileId> idOf(HANDLE file)
{
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file, &info))
        return std::nullopt;
    return FileId{info.dwVolumeSerialNumber,
                  (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow, indexesKept(file)};
}

std::wstring hex(std::uint64_t value)
{
    std::wstring digits;
    do {
        digits.insert(digits.begin(), L"0123456789abcdef"[value % 16]);
        value /= 16;
    } while (value != 0);
    return digits;
}

}  // namespace

std::optional<AppendFile> AppendFile::open(const std::string& path)
{
    const std::wstring name = wideFromUtf8(path);
    if (name.empty())
        return std::nullopt;
    // FILE_APPEND_DATA without FILE_WRITE_DATA: every write goes to the end
    // of the file, also past what another instance appended.
    // FILE_READ_ATTRIBUTES: what GetFileSizeEx and GetFileInformationByHandle
    // need to read the size and the file's id.
    const HANDLE file = ::CreateFileW(name.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES, kSharing, nullptr,
                                      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return std::nullopt;
    return AppendFile(reinterpret_cast<std::intptr_t>(file));
}

bool AppendFile::writeAll(const char* data, std::size_t left)
{
    while (left > 0) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(left, 1u << 30));
        if (!::WriteFile(native(m_handle), data, chunk, &written, nullptr) || written == 0)
            return false;
        data += written;
        left -= written;
    }
    return true;
}

std::optional<std::uint64_t> AppendFile::size() const
{
    LARGE_INTEGER size{};
    if (!isOpen() || !::GetFileSizeEx(native(m_handle), &size))
        return std::nullopt;
    return static_cast<std::uint64_t>(size.QuadPart);
}

std::optional<FileId> AppendFile::id() const
{
    if (!isOpen())
        return std::nullopt;
    return idOf(native(m_handle));
}

void AppendFile::close() noexcept
{
    if (isOpen())
        ::CloseHandle(native(std::exchange(m_handle, kNoHandle)));
}

std::optional<FileId> fileIdAt(const std::string& path)
{
    const std::wstring name = wideFromUtf8(path);
    if (name.empty())
        return std::nullopt;
    // Attributes only, sharing everything: this look never stands in the way
    // of a writer, a reader or a rename.
    const HANDLE file = ::CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES, kSharing, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return std::nullopt;
    const std::optional<FileId> id = idOf(file);
    ::CloseHandle(file);
    return id;
}

std::optional<MoveLock> MoveLock::tryTake(const AppendFile&, const FileId& id)
{
    // Local\: every instance the user runs in this session. The name holds
    // the file's id, so writers of the same file share one mutex, whatever
    // path each of them opened it by. No security attributes: not inherited.
    const std::wstring name = L"Local\\VORNA.log-move-" + hex(id.volume) + L"-" + hex(id.index);
    const HANDLE mutex = ::CreateMutexW(nullptr, FALSE, name.c_str());
    if (mutex == nullptr)
        return MoveLock();
    // WAIT_ABANDONED: a writer ended while it held the lock; the lock is
    // this one's now.
    const DWORD waited = ::WaitForSingleObject(mutex, 0);
    if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED)
        return MoveLock(reinterpret_cast<std::intptr_t>(mutex));
    ::CloseHandle(mutex);
    if (waited == WAIT_TIMEOUT)
        return std::nullopt;
    return MoveLock();
}

void MoveLock::release() noexcept
{
    if (m_handle != kNoHandle) {
        const HANDLE mutex = native(std::exchange(m_handle, kNoHandle));
        ::ReleaseMutex(mutex);
        ::CloseHandle(mutex);
    }
}

std::optional<std::uint64_t> fileSizeAt(const std::string& path)
{
    const std::wstring name = wideFromUtf8(path);
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (name.empty() || !::GetFileAttributesExW(name.c_str(), GetFileExInfoStandard, &data))
        return std::nullopt;
    return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

bool replaceFile(const std::string& from, const std::string& to)
{
    const std::wstring source = wideFromUtf8(from);
    const std::wstring target = wideFromUtf8(to);
    if (source.empty() || target.empty())
        return false;
    if (::MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING))
        return true;
    // A file that another process still holds open cannot be replaced, even
    // when that process shares delete: a second instance that has written
    // nothing since the log it holds was moved aside. That file can still
    // be renamed and deleted; it then goes when its last handle closes.
    const DWORD error = ::GetLastError();
    const DWORD attributes = ::GetFileAttributesW(target.c_str());
    if (error != ERROR_ACCESS_DENIED || attributes == INVALID_FILE_ATTRIBUTES
        || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return false;
    const std::wstring aside = target + L"." + std::to_wstring(::GetCurrentProcessId()) + L".old";
    if (!::MoveFileExW(target.c_str(), aside.c_str(), MOVEFILE_REPLACE_EXISTING))
        return false;
    ::DeleteFileW(aside.c_str());
    return ::MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

bool makeFolders(const std::string& path)
{
    const std::wstring name = wideFromUtf8(path);
    if (name.empty())
        return false;
    // Each folder from the first one under the drive or share on; the ones
    // that exist already refuse with ERROR_ALREADY_EXISTS (or, for a drive's
    // root, ERROR_ACCESS_DENIED) and are passed.
    for (std::size_t end = name.find_first_of(L"\\/", 3);; end = name.find_first_of(L"\\/", end + 1)) {
        const std::wstring folder = name.substr(0, end);
        ::CreateDirectoryW(folder.c_str(), nullptr);
        if (end == std::wstring::npos)
            break;
    }
    const DWORD attributes = ::GetFileAttributesW(name.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

std::string programFolder()
{
    // A path may be as long as 32,767 characters; the call cuts it to the
    // buffer and says so with the buffer's size.
    std::wstring path(MAX_PATH, L'\0');
    while (true) {
        const DWORD length = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0)
            return {};
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        if (path.size() >= 32768)
            return {};
        path.resize(path.size() * 2);
    }
    const std::size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::string() : utf8FromWide(path.substr(0, slash));
}

std::string userLogFolder()
{
    // FOLDERID_LocalAppData: %LOCALAPPDATA%, the user's own, not roamed to
    // other machines.
    PWSTR folder = nullptr;
    std::string path;
    if (::SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &folder) == S_OK && folder && folder[0] != 0)
        path = utf8FromWide(folder) + "\\VORNA";
    ::CoTaskMemFree(folder);
    return path;
}

}  // namespace common::detail
