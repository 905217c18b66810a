#include "tests/e2e/fake_adbd/file_store.h"

#include <array>

namespace fakeadbd {

std::string normalizePath(const std::string& path)
{
    std::string result = path;
    while (result.size() > 1 && result.back() == '/')
        result.pop_back();
    return result;
}

void FileStore::put(const std::string& path, std::string content, std::uint32_t mode,
                    std::uint32_t mtime)
{
    File file{std::make_shared<const std::string>(std::move(content)), mode, mtime};
    std::lock_guard<std::mutex> lock(m_mutex);
    m_files[normalizePath(path)] = std::move(file);
}

std::optional<FileStore::File> FileStore::get(const std::string& path) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_files.find(normalizePath(path));
    if (found == m_files.end())
        return std::nullopt;
    return found->second;
}

bool FileStore::isDirectory(const std::string& path) const
{
    static const std::array<const char*, 6> kStandardFolders = {
        "/", "/data", "/data/local", "/data/local/tmp", "/sdcard", "/storage"};
    const std::string folder = normalizePath(path);
    for (const char* standard : kStandardFolders) {
        if (folder == standard)
            return true;
    }
    const std::string prefix = folder == "/" ? folder : folder + "/";
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto next = m_files.lower_bound(prefix);
    return next != m_files.end() && next->first.compare(0, prefix.size(), prefix) == 0;
}

std::vector<FileStore::Entry> FileStore::list(const std::string& path) const
{
    const std::string folder = normalizePath(path);
    const std::string prefix = folder == "/" ? folder : folder + "/";
    std::vector<Entry> entries;
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_files.lower_bound(prefix);
         it != m_files.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
        const std::string name = it->first.substr(prefix.size());
        if (name.find('/') != std::string::npos)
            continue;
        entries.push_back({name, it->second.mode, static_cast<std::uint32_t>(it->second.content->size()),
                           it->second.mtime});
    }
    return entries;
}

}  // namespace fakeadbd
