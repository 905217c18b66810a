#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <QJsonValue>

namespace service {

// A value of a service reply as the service sent it: what kind of JSON value
// it was and its text form (see renderJsonValue).
struct SentValue {
    enum class Kind { Text, Number, Other };

    Kind kind = Kind::Other;
    std::string text;  // UTF-8

    bool operator==(const SentValue& other) const { return kind == other.kind && text == other.text; }
};

// The text form of a JSON value, as the service sent it, in UTF-8:
// - a text: unchanged;
// - a number: in decimal, a whole number without fraction or exponent and
//   with every digit as sent ("3", "-1", "9007199254740993"), others in the
//   shortest form that reads back the same ("2.5", "1e+20");
// - true / false: "true" / "false";
// - null or a missing value: the empty text;
// - an array or object: its compact JSON text.
std::string renderJsonValue(const QJsonValue& value);

// The kind of `value` and its text form.
SentValue sentValue(const QJsonValue& value);

// Parses `text` (UTF-8) as one JSON value of any kind, a bare number or text
// included, with blanks around it allowed. Nothing when it is not JSON.
// Whole numbers that fit in 64 bits are kept exactly; a whole number written
// without fraction or exponent beyond that range (which a double cannot
// hold) is read as a text holding its digits, so it still shows as sent.
std::optional<QJsonValue> parseJson(std::string_view text);

// Reads `text` as the service writes a whole number in a text (a days
// count, a port): optional blanks (spaces, tabs), an optional "+", decimal
// digits, optional blanks. Values beyond the range of long long read as
// that range's end. Nothing for any other text.
std::optional<long long> readDecimalInteger(std::string_view text);

}  // namespace service
