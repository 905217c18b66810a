#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace fakeadbd {

// The phone's files, kept in memory and shared by every connection to the
// same device. Paths are absolute and compared as given, after trailing
// slashes are removed. Safe from any thread.
class FileStore {
public:
    struct File {
        std::shared_ptr<const std::string> content;
        std::uint32_t mode = 0;   // permission bits as sent with SEND
        std::uint32_t mtime = 0;  // seconds since the epoch, as sent with DONE
    };

    struct Entry {
        std::string name;  // last path component
        std::uint32_t mode = 0;
        std::uint32_t size = 0;
        std::uint32_t mtime = 0;
    };

    // Stores `content` at `path`, replacing what was there.
    void put(const std::string& path, std::string content, std::uint32_t mode, std::uint32_t mtime);

    // The file at `path`, or nothing.
    std::optional<File> get(const std::string& path) const;

    // True for the folders every phone has (/, /data/local/tmp, /sdcard, ...)
    // and for any folder that holds a stored file.
    bool isDirectory(const std::string& path) const;

    // The stored files directly inside folder `path`.
    std::vector<Entry> list(const std::string& path) const;

private:
    mutable std::mutex m_mutex;
    std::map<std::string, File> m_files;
};

// `path` without trailing slashes; "/" stays "/".
std::string normalizePath(const std::string& path);

}  // namespace fakeadbd
