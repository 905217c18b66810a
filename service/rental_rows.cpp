#include "service/rental_rows.h"

#include <QJsonArray>

#include "service/json_text.h"

namespace service {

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
        result.dataProblem = "\"data\" is not an array: " + renderJsonValue(data);
        return result;
    }

    const QJsonArray rows = data.toArray();
    for (int i = 0; i < rows.size(); ++i) {
        const auto index = static_cast<std::size_t>(i);
        const auto malformed = [&](std::string reason) {
            result.rows.emplace_back(MalformedRow{index, std::move(reason)});
        };
        const QJsonValue row = rows.at(i);
        if (!row.isArray() || row.toArray().size() < 7) {
            malformed("not an array of at least 7 elements: " + renderJsonValue(row));
            continue;
        }
        const QJsonArray cells = row.toArray();
        if (!cells.at(1).isString() || !cells.at(2).isString() || !cells.at(3).isString()) {
            malformed("elements 1 to 3 are not all texts: " + renderJsonValue(row));
            continue;
        }
        const std::string endpointText = renderJsonValue(cells.at(4));
        const std::optional<RemoteEndpoint> endpoint = parseRemoteEndpoint(endpointText);
        if (!endpoint) {
            malformed("element 4 is not host:port with a port from 1 to 65535: " + endpointText);
            continue;
        }
        PhoneRow phone;
        phone.NAME_MAY = renderJsonValue(cells.at(2)) + "-" + renderJsonValue(cells.at(3)) + "-"
            + renderJsonValue(cells.at(1));
        phone.remoteHost = endpoint->host;
        phone.remotePort = endpoint->port;
        phone.HetHan = renderJsonValue(cells.at(5));
        phone.TrangThai = renderJsonValue(cells.at(6));
        result.rows.emplace_back(std::move(phone));
    }
    return result;
}

}  // namespace service
