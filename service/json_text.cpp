#include "service/json_text.h"

#include <cmath>
#include <cstdlib>
#include <limits>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QVariant>

namespace service {
namespace {

// Qt's compact writer for one text or one fractional number, as it writes
// it inside an array (a document cannot hold a bare value).
std::string qtScalar(const QJsonValue& value)
{
    const QByteArray wrapped = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return wrapped.mid(1, wrapped.size() - 2).toStdString();
}

// Qt's reader keeps every whole number that fits in 64 bits as an integer,
// but its writer goes through a double (beyond 2^53 the last digits change).
std::optional<long long> wholeNumber(const QJsonValue& value)
{
    const QVariant variant = value.toVariant();
    if (variant.userType() == QMetaType::LongLong)
        return variant.toLongLong();
    return std::nullopt;
}

void appendCompact(std::string& out, const QJsonValue& value)
{
    switch (value.type()) {
    case QJsonValue::Array: {
        out += '[';
        const QJsonArray array = value.toArray();
        for (int i = 0; i < array.size(); ++i) {
            if (i > 0)
                out += ',';
            appendCompact(out, array.at(i));
        }
        out += ']';
        return;
    }
    case QJsonValue::Object: {
        out += '{';
        const QJsonObject object = value.toObject();
        bool first = true;
        for (auto member = object.begin(); member != object.end(); ++member) {
            if (!first)
                out += ',';
            first = false;
            out += qtScalar(QJsonValue(member.key()));
            out += ':';
            appendCompact(out, member.value());
        }
        out += '}';
        return;
    }
    case QJsonValue::String:
        out += qtScalar(value);
        return;
    case QJsonValue::Double:
        out += renderJsonValue(value);
        return;
    case QJsonValue::Bool:
        out += value.toBool() ? "true" : "false";
        return;
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        out += "null";
        return;
    }
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool isNumberChar(char c)
{
    return isDigit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// True for a JSON integer literal (-?(0|[1-9][0-9]*)) outside the range of
// a 64-bit integer that Qt's reader still takes (as a finite double).
bool isWideInteger(std::string_view token)
{
    const bool negative = !token.empty() && token.front() == '-';
    std::string_view digits = negative ? token.substr(1) : token;
    if (digits.empty() || (digits.size() > 1 && digits.front() == '0'))
        return false;
    for (char c : digits) {
        if (!isDigit(c))
            return false;
    }
    const std::string_view limit = negative ? "9223372036854775808" : "9223372036854775807";
    if (digits.size() < limit.size() || (digits.size() == limit.size() && digits <= limit))
        return false;
    return std::isfinite(std::strtod(std::string(digits).c_str(), nullptr));
}

// Qt's reader turns a whole number beyond 64 bits into a double, which has
// lost its last digits before anyone can read them. Such a number in
// `text` is put in quotes, so it is read as a text holding its digits.
// Only where any value may stand: never an object key, and the JSON stays
// exactly as valid as it was.
std::string quoteWideIntegers(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + 8);
    bool inText = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inText) {
            out += c;
            if (c == '\\' && i + 1 < text.size())
                out += text[++i];
            else if (c == '"')
                inText = false;
            continue;
        }
        if (c == '"') {
            inText = true;
            out += c;
            continue;
        }
        if (!isNumberChar(c)) {
            out += c;
            continue;
        }
        // The whole run of characters that Qt's reader could take into one
        // number; only a run that is a wide integer all by itself is quoted.
        std::size_t end = i;
        while (end < text.size() && isNumberChar(text[end]))
            ++end;
        const std::string_view token = text.substr(i, end - i);
        std::size_t next = end;
        while (next < text.size() && (text[next] == ' ' || text[next] == '\t' || text[next] == '\n' || text[next] == '\r'))
            ++next;
        const bool key = next < text.size() && text[next] == ':';
        if (isWideInteger(token) && !key) {
            out += '"';
            out += token;
            out += '"';
        } else {
            out += token;
        }
        i = end - 1;
    }
    return out;
}

}  // namespace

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
        if (const std::optional<long long> whole = wholeNumber(value))
            return std::to_string(*whole);
        // Other numbers in Qt's shortest form that reads back the same.
        return qtScalar(value);
    case QJsonValue::Array:
    case QJsonValue::Object: {
        std::string out;
        appendCompact(out, value);
        return out;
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
    const std::string quoted = quoteWideIntegers(text);
    QByteArray wrapped;
    wrapped.reserve(static_cast<int>(quoted.size()) + 4);
    wrapped.append("[\n");
    wrapped.append(quoted.data(), static_cast<int>(quoted.size()));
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
