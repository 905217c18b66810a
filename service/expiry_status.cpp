#include "service/expiry_status.h"

#include <vector>

namespace service {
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

std::optional<std::string> expiryStatusText(const SentValue& soNgay, std::string_view token)
{
    // The "-" test looks at the text form only and comes first: a negative
    // count and a date such as "2026-12-01" both mean expired.
    if (soNgay.text.find('-') != std::string::npos)
        return "[" + maskToken(token) + ":ĐÃ HẾT HẠN, VUI LÒNG GIA HẠN]";
    const std::optional<long long> days = readDecimalInteger(soNgay.text);
    if (days && *days <= 2)
        return "[" + maskToken(token) + ":SẮP HẾT HẠN, CÒN " + soNgay.text + " NGÀY]";
    return std::nullopt;
}

}  // namespace service
