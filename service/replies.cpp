#include "service/replies.h"

#include <QJsonArray>

namespace service {

LookupOutcome classifyRentalReply(const QJsonValue& reply)
{
    LookupOutcome outcome;
    if (!reply.isObject())
        return outcome;
    const QJsonObject object = reply.toObject();
    const auto data = object.constFind(QStringLiteral("data"));
    if (data == object.constEnd())
        return outcome;
    if (data->isArray() && data->toArray().isEmpty()) {
        outcome.kind = LookupOutcome::Kind::No_re;
        return outcome;
    }
    outcome.kind = LookupOutcome::Kind::RentalList;
    outcome.reply = object;
    return outcome;
}

LookupOutcome classifyRentalReply(std::string_view replyText)
{
    const std::optional<QJsonValue> reply = parseJson(replyText);
    return reply ? classifyRentalReply(*reply) : LookupOutcome{};
}

namespace {

// reply["data"][0], when the reply is an object whose "data" is an array
// with an element 0.
std::optional<QJsonValue> firstDataElement(std::string_view replyText)
{
    const std::optional<QJsonValue> reply = parseJson(replyText);
    if (!reply || !reply->isObject())
        return std::nullopt;
    const QJsonValue data = reply->toObject().value(QStringLiteral("data"));
    if (!data.isArray() || data.toArray().isEmpty())
        return std::nullopt;
    return data.toArray().at(0);
}

}  // namespace

std::optional<std::string> readNotice(std::string_view replyText)
{
    const std::optional<QJsonValue> first = firstDataElement(replyText);
    if (!first || !first->isObject())
        return std::nullopt;
    const QJsonObject element = first->toObject();
    const auto content = element.constFind(QStringLiteral("content"));
    if (content == element.constEnd())
        return std::nullopt;
    return renderJsonValue(*content);
}

std::optional<SentValue> readDaysLeft(std::string_view replyText)
{
    const std::optional<QJsonValue> first = firstDataElement(replyText);
    if (!first || !first->isArray())
        return std::nullopt;
    const QJsonArray element = first->toArray();
    if (element.size() < 3)
        return std::nullopt;
    return sentValue(element.at(1));
}

}  // namespace service
