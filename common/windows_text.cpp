#include "common/windows_text.h"

#include <limits>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace common {

std::string utf8FromWide(std::wstring_view text)
{
    if (text.empty() || text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        return {};
    const int wideLength = static_cast<int>(text.size());
    const int length = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), wideLength, nullptr, 0, nullptr, nullptr);
    if (length <= 0)
        return {};
    std::string result(static_cast<std::size_t>(length), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), wideLength, result.data(), length, nullptr, nullptr);
    return result;
}

std::wstring wideFromUtf8(std::string_view text)
{
    if (text.empty() || text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        return {};
    const int narrowLength = static_cast<int>(text.size());
    const int length = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), narrowLength, nullptr, 0);
    if (length <= 0)
        return {};
    std::wstring result(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), narrowLength, result.data(), length);
    return result;
}

std::string systemMessageText(unsigned long code, std::string_view fallback)
{
    wchar_t* text = nullptr;
    // Language 0: the system looks for the message in the neutral language,
    // then the thread's, the user's and the system's language, then US
    // English, so a message comes back wherever any of those has a table. A
    // named language fails outright where that one has none.
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(code), 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
    std::wstring_view message = length > 0 && text ? std::wstring_view(text, length) : std::wstring_view();
    // The message table ends its texts with ".\r\n"; a diagnostic line is one line.
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' '))
        message.remove_suffix(1);
    std::string result = utf8FromWide(message);
    if (text)
        ::LocalFree(text);
    if (result.empty())
        result = std::string(fallback) + " " + std::to_string(code);
    return result;
}

}  // namespace common
