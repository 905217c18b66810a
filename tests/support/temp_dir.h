#pragma once

#include <string>

namespace testing_support {

// A fresh directory under the system's temporary folder, removed with all
// its content when the object goes.
class TempDir {
public:
    explicit TempDir(const std::string& nameHint = "vorna");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return m_path; }

    // Writes `content` byte for byte to `relative` (parent folders created)
    // and returns the full path.
    std::string writeFile(const std::string& relative, const std::string& content) const;

private:
    std::string m_path;
};

}  // namespace testing_support
