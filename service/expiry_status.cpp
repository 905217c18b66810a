#include "service/expiry_status.h"

#include <limits>
#include <vector>

namespace service {
namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

}  // namespace

std::string maskToken(std::string_view token)
{
    // Count code points, not bytes: a Vietnamese letter is one character.
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < token.size(); ++i) {
        if ((static_cast<unsigned char>(token[i]) & 0xC0) != 0x80)
            starts.push_back(i);
    }
    if (starts.size() <= 4)
        return std::string(token);
    const std::size_t hidden = starts.size() - 4;
    return std::string(hidden, '*') + std::string(token.substr(starts[hidden]));
}

std::optional<long long> readDayCount(std::string_view text)
{
    while (!text.empty() && isBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back()))
        text.remove_suffix(1);
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    constexpr long long kMax = std::numeric_limits<long long>::max();
    long long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const int digit = c - '0';
        value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
    }
    return value;
}

std::optional<std::string> expiryStatusText(const SentValue& soNgay, std::string_view token)
{
    // The "-" test looks at the text form only and comes first: a negative
    // count and a date such as "2026-12-01" both mean expired.
    if (soNgay.text.find('-') != std::string::npos)
        return "[" + maskToken(token) + ":ĐÃ HẾT HẠN, VUI LÒNG GIA HẠN]";
    const std::optional<long long> days = readDayCount(soNgay.text);
    if (days && *days <= 2)
        return "[" + maskToken(token) + ":SẮP HẾT HẠN, CÒN " + soNgay.text + " NGÀY]";
    return std::nullopt;
}

}  // namespace service
