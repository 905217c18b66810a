#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace testing_support {

// The lines of a log file (UTF-8 path), without their line ends ("\r\n" on
// Windows); nothing when it does not exist. A log that ends inside a line
// fails the test.
inline std::vector<std::string> logLines(const std::string& path)
{
    std::ifstream in(std::filesystem::u8path(path), std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(std::move(line));
        start = end + 1;
    }
    EXPECT_EQ(start, text.size()) << path << " ends inside a line";
    return lines;
}

// The size of a file (UTF-8 path); 0 when it does not exist.
inline std::uintmax_t fileSize(const std::string& path)
{
    std::error_code missing;
    const std::uintmax_t size = std::filesystem::file_size(std::filesystem::u8path(path), missing);
    return missing ? 0 : size;
}

}  // namespace testing_support
