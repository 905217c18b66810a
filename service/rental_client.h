#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include <QtGlobal>

#include "service/http_reply.h"
#include "service/json_text.h"
#include "service/replies.h"

namespace service {

// The three calls to the rental service. Each is one HTTP POST to
// serviceUrl(address) with the header
// "Content-Type: application/x-www-form-urlencoded; charset=UTF-8" and a
// UTF-8 form body; the token is percent-encoded (QUrl::toPercentEncoding), so
// the service decodes exactly the token whatever it holds.
//
// The body is asked for as it is ("Accept-Encoding: identity"), never
// compressed. The reply's HTTP status is not looked at, only its body, which
// is decoded by the charset its Content-Type declares (UTF-8 when it
// declares none or one that is not known). A call fails when no whole reply
// arrives: no connection, the connection dropped, or `timeLimit` (connecting
// and the whole reply together) ran out; and when the reply is more than
// kMaxReplyBytes (it is given up as soon as it announces or passes that, in
// a Content-Length, a chunk's size or the bytes themselves, so no more than
// that is ever held), its head more than kMaxReplyHeadBytes, or it comes in
// a Content-Encoding other than identity. Only "http" addresses are served.
// Running out of memory while a reply is read or classified is a failed
// call too: no call throws. Redirects are not followed and no proxy is
// used. Nothing is kept between calls: each call opens its own connection
// ("Connection: close"), reads the reply with HttpReplyReader, and is never
// retried.
//
// Threads: the calls block the calling thread until the reply or the time
// limit, running a local event loop. They may be called from any thread at
// the same time: the GUI thread (inside or outside its running event loop;
// user input waits until the call returns, posted events still run), or a
// plain std::thread with no event loop of its own. Posted work that keeps
// the loop busy only slows the call down: Qt holds at most
// kSocketReadBufferBytes of the reply until the call takes them.
//
// A QCoreApplication (or QGuiApplication / QApplication) must exist in the
// process, created on the main thread; it need not be running its event
// loop. Without one Qt refuses to run a local event loop ("QEventLoop:
// Cannot be used without QApplication") and cannot start timers on threads
// it did not start, so a call would hang past its limit: instead it fails at
// once and sends nothing. Test executables make one in their main().

// Every call ends within this unless told otherwise.
inline constexpr std::chrono::milliseconds kCallTimeLimit{15000};

// The largest reply body a call keeps: 2 MiB. The largest real reply is a
// rental list, about 200 bytes a row, so 1,000 rented phones come to about
// 200 KB; ten times that is still a small allocation, and the text, its
// decoded copy and its parsed JSON together stay in the tens of megabytes
// even when every caller (the GUI thread and each monitor) holds one at once.
inline constexpr std::size_t kMaxReplyBytes = 2 * 1024 * 1024;

// The most of a reply that Qt holds for a call before the call has taken
// it: the read buffer of the call's socket. Once it is full Qt stops
// reading the connection (for every framing: a length, none, or chunks of
// any announced size), and TCP holds the peer back until the call takes
// what waits. 64 KiB is what Qt's own HTTP client gives its sockets.
inline constexpr qint64 kSocketReadBufferBytes = 64 * 1024;

// The URL of every call: `address` (e.g. "http://host/") without its
// trailing "/" characters, then "/2T_modun/modun_post.php"; exactly one "/"
// joins them.
std::string serviceUrl(const std::string& address);

// The rental-list lookup: posts "t=api-get-maythue&tokensite=" + the encoded
// token. When the reply body parses as JSON its raw text is written as one
// diagnostic line (common::echoText: whole up to common::kMaxEchoBytes, cut
// with its length noted beyond), then it is classified by
// classifyRentalReply. A failed call or a body that is not JSON writes
// nothing and gives Sai_Token.
LookupOutcome Get_Data_thuephone(const std::string& address, const std::string& token,
                                 std::chrono::milliseconds timeLimit = kCallTimeLimit);

// The notice call: posts "t=api-get-thongbao" and returns readNotice() of
// the reply. Nothing on any failure. Writes no diagnostics.
std::optional<std::string> getNotice(const std::string& address,
                                     std::chrono::milliseconds timeLimit = kCallTimeLimit);

// The expiry call: posts "t=api-get-ngay&tokensite=" + the encoded token and
// returns readDaysLeft() of the reply: `SoNgay` as sent. Nothing on any
// failure. Writes no diagnostics.
std::optional<SentValue> getDaysLeft(const std::string& address, const std::string& token,
                                     std::chrono::milliseconds timeLimit = kCallTimeLimit);

// One form POST as described above. Returns the decoded reply body (UTF-8),
// or nothing when the call failed. The building block of the calls above.
std::optional<std::string> postForm(const std::string& address, const std::string& body,
                                    std::chrono::milliseconds timeLimit = kCallTimeLimit);

// The form body of a call with a token: `prefix` + the token, percent-encoded.
std::string formWithToken(const std::string& prefix, const std::string& token);

}  // namespace service
