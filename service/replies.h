#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <QJsonObject>
#include <QJsonValue>

#include "service/json_text.h"

namespace service {

// What a rental-list lookup (Get_Data_thuephone) found out about a token.
struct LookupOutcome {
    enum class Kind {
        RentalList,  // the reply's "data" is anything but an empty array
        No_re,       // "data" is an empty array: the token rents nothing
        Sai_Token,   // the call failed, or the reply is not a JSON object with "data"
    };

    Kind kind = Kind::Sai_Token;
    QJsonObject reply;  // the whole parsed reply; empty unless kind is RentalList
};

// Classifies a parsed rental-list reply: not an object or no "data" member:
// Sai_Token; "data" an empty array: No_re; anything else (a non-empty array,
// or a "data" that is no array at all): RentalList carrying the reply.
LookupOutcome classifyRentalReply(const QJsonValue& reply);

// The same from the reply's text (UTF-8); text that is not JSON: Sai_Token.
LookupOutcome classifyRentalReply(std::string_view replyText);

// The notice in a notice reply: reply["data"][0]["content"] rendered as the
// service sent it (renderJsonValue: a text unchanged, a number in decimal,
// true/false, null as an empty text, an array or object as compact JSON).
// Nothing when the text is not JSON or the path is missing at any step
// ("data" not an array, no element 0, element 0 not an object, no "content").
std::optional<std::string> readNotice(std::string_view replyText);

// `SoNgay` in an expiry reply: element 1 of reply["data"][0], as sent.
// Nothing when the text is not JSON, reply["data"][0] is not an array, or
// it lacks element 1 or element 2 (`TrangThai`, required but not used).
std::optional<SentValue> readDaysLeft(std::string_view replyText);

}  // namespace service
