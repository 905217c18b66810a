#include "service/json_text.h"

#include <limits>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>

namespace service {

std::string renderJsonValue(const QJsonValue& value)
{
    switch (value.type()) {
    case QJsonValue::String:
        return value.toString().toStdString();
    case QJsonValue::Bool:
        return value.toBool() ? "true" : "false";
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        return {};
    case QJsonValue::Double:
    case QJsonValue::Array:
    case QJsonValue::Object: {
        // Qt's own writer gives whole numbers without ".0" and other numbers
        // in their shortest exact form; an array around the value lets it
        // write numbers, which a document cannot hold on their own.
        const QByteArray wrapped = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
        return wrapped.mid(1, wrapped.size() - 2).toStdString();
    }
    }
    return {};
}

SentValue sentValue(const QJsonValue& value)
{
    SentValue sent;
    sent.kind = value.isString()   ? SentValue::Kind::Text
              : value.isDouble()   ? SentValue::Kind::Number
                                   : SentValue::Kind::Other;
    sent.text = renderJsonValue(value);
    return sent;
}

std::optional<QJsonValue> parseJson(std::string_view text)
{
    // A document holds only an array or an object; wrapping the text in an
    // array accepts every JSON value. Exactly one element means the text was
    // exactly one value ("1,2" gives two).
    QByteArray wrapped;
    wrapped.reserve(static_cast<int>(text.size()) + 4);
    wrapped.append("[\n");
    wrapped.append(text.data(), static_cast<int>(text.size()));
    wrapped.append("\n]");
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(wrapped, &error);
    if (error.error != QJsonParseError::NoError || !document.isArray() || document.array().size() != 1)
        return std::nullopt;
    return document.array().at(0);
}

std::optional<long long> readDecimalInteger(std::string_view text)
{
    const auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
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

}  // namespace service
