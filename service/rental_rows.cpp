#include "service/rental_rows.h"

#include <QJsonArray>

#include <algorithm>
#include <array>

#include "common/diagnostics.h"
#include "service/json_text.h"

namespace service {
namespace {

bool isAsciiLetter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isAsciiDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Calls `label` with each piece of `text` between dots, in order, until it
// returns false; returns whether every piece passed.
template <typename Check>
bool eachLabel(std::string_view text, Check label)
{
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = text.find('.', start);
        if (!label(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start)))
            return false;
        if (dot == std::string_view::npos)
            return true;
        start = dot + 1;
    }
}

bool isDottedQuad(std::string_view host)
{
    int parts = 0;
    const bool numbers = eachLabel(host, [&](std::string_view part) {
        ++parts;
        // A leading zero is refused: the resolver reads "017" as octal.
        if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0'))
            return false;
        int value = 0;
        for (const char c : part) {
            if (!isAsciiDigit(c))
                return false;
            value = value * 10 + (c - '0');
        }
        return value <= 255;
    });
    return numbers && parts == 4;
}

bool isHostName(std::string_view host)
{
    if (host.empty() || host.size() > kMaxHostLength)
        return false;
    std::string_view last;
    const bool labels = eachLabel(host, [&](std::string_view label) {
        last = label;
        if (label.empty() || label.size() > kMaxHostLabelLength || label.front() == '-' || label.back() == '-')
            return false;
        return std::all_of(label.begin(), label.end(),
                           [](char c) { return isAsciiLetter(c) || isAsciiDigit(c) || c == '-'; });
    });
    return labels && isAsciiLetter(last.front());
}

// `text` as a reason quotes it: at most kMaxQuotedBytes of it (echoText's
// cut, with the whole length noted), control characters written as \xNN
// as every diagnostic line writes them.
std::string quoted(std::string_view text)
{
    return common::escapeControlCharacters(common::echoText(text, kMaxQuotedBytes));
}

}  // namespace

bool isPlainHost(std::string_view host)
{
    return isDottedQuad(host) || isHostName(host);
}

std::optional<RemoteEndpoint> parseRemoteEndpoint(std::string_view text)
{
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0 || text.find(':', colon + 1) != std::string_view::npos)
        return std::nullopt;

    const std::optional<long long> port = readDecimalInteger(text.substr(colon + 1));
    if (!port || *port < 1 || *port > 65535)
        return std::nullopt;
    return RemoteEndpoint{std::string(text.substr(0, colon)), static_cast<std::uint16_t>(*port)};
}

RentalRows deriveRows(const QJsonObject& reply)
{
    RentalRows result;
    const QJsonValue data = reply.value(QStringLiteral("data"));
    if (!data.isArray()) {
        result.dataProblem = "\"data\" is not an array: " + quoted(renderJsonValue(data));
        return result;
    }

    const QJsonArray rows = data.toArray();
    const auto total = static_cast<std::size_t>(rows.size());
    const std::size_t used = std::min(total, kMaxRowsPerReply);
    result.rowsPastBound = total - used;
    for (std::size_t index = 0; index < used; ++index) {
        const auto malformed = [&](std::string reason) {
            result.rows.emplace_back(MalformedRow{index, std::move(reason)});
        };
        const QJsonValue row = rows.at(static_cast<int>(index));
        if (!row.isArray() || row.toArray().size() < 7) {
            malformed("not an array of at least 7 elements: " + quoted(renderJsonValue(row)));
            continue;
        }
        const QJsonArray cells = row.toArray();
        if (!cells.at(1).isString() || !cells.at(2).isString() || !cells.at(3).isString()) {
            malformed("elements 1 to 3 are not all texts: " + quoted(renderJsonValue(row)));
            continue;
        }
        std::array<std::string, 7> texts;  // elements 1 to 6
        bool tooLong = false;
        for (int element = 1; element <= 6 && !tooLong; ++element) {
            texts[element] = renderJsonValue(cells.at(element));
            if (texts[element].size() > kMaxRowTextBytes) {
                malformed("element " + std::to_string(element) + " is longer than "
                          + std::to_string(kMaxRowTextBytes) + " bytes (" + std::to_string(texts[element].size())
                          + " bytes)");
                tooLong = true;
            }
        }
        if (tooLong)
            continue;
        const std::optional<RemoteEndpoint> endpoint = parseRemoteEndpoint(texts[4]);
        if (!endpoint) {
            malformed("element 4 is not host:port with a port from 1 to 65535: " + quoted(texts[4]));
            continue;
        }
        if (!isPlainHost(endpoint->host)) {
            malformed("element 4 does not name a plain host name or IPv4 address: " + quoted(texts[4]));
            continue;
        }
        PhoneRow phone;
        phone.NAME_MAY = texts[2] + "-" + texts[3] + "-" + texts[1];
        phone.remoteHost = endpoint->host;
        phone.remotePort = endpoint->port;
        phone.HetHan = std::move(texts[5]);
        phone.TrangThai = std::move(texts[6]);
        result.rows.emplace_back(std::move(phone));
    }
    return result;
}

}  // namespace service
