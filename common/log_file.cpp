#include "common/log_file.h"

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

}  // namespace common::detail
