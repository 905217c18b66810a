#include "service/rental_client.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <system_error>
#include <thread>

#include <QByteArray>
#include <QCoreApplication>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QString>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QtGlobal>

#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
#include <QStringDecoder>
#else
#include <QTextCodec>
#endif

#include "common/diagnostics.h"

namespace service {
namespace {

constexpr char kPath[] = "/2T_modun/modun_post.php";

// The charset parameter of a Content-Type value; empty when there is none.
QByteArray declaredCharset(const QByteArray& contentType)
{
    for (const QByteArray& parameter : contentType.split(';')) {
        const QByteArray trimmed = parameter.trimmed();
        if (trimmed.toLower().startsWith("charset=")) {
            QByteArray charset = trimmed.mid(8).trimmed();
            if (charset.size() >= 2 && charset.startsWith('"') && charset.endsWith('"'))
                charset = charset.mid(1, charset.size() - 2);
            return charset;
        }
    }
    return {};
}

// The body as UTF-8, decoded from the declared charset; UTF-8 when the
// reply declares none or one Qt does not know.
std::string decodeBody(const QByteArray& body, const QByteArray& contentType)
{
    const QByteArray charset = declaredCharset(contentType);
    QString text;
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    QStringDecoder decoder(charset.isEmpty() ? "UTF-8" : charset.constData());
    text = decoder.isValid() ? decoder.decode(body) : QString::fromUtf8(body);
#else
    const QTextCodec* codec = charset.isEmpty() ? nullptr : QTextCodec::codecForName(charset);
    text = codec ? codec->toUnicode(body) : QString::fromUtf8(body);
#endif
    return text.toStdString();
}

// Errors that mean no whole reply arrived. Errors from 200 up that Qt
// derives from the HTTP status (404, 500, ...) still come with a body,
// which is what counts.
bool noWholeReply(QNetworkReply::NetworkError error)
{
    return (error > QNetworkReply::NoError && error < QNetworkReply::ContentAccessDenied)
        || error == QNetworkReply::ProtocolFailure;
}

// True when the body came in a coding that was not asked for (gzip,
// deflate, ...): its bytes are not the reply's text.
bool encoded(const QNetworkReply& reply)
{
    const QByteArray coding = reply.rawHeader("Content-Encoding").trimmed().toLower();
    return !coding.isEmpty() && coding != "identity";
}

// The call itself, on the calling thread. The bound is kept by this
// thread's event loop, which takes each piece of the body as Qt's network
// thread hands it over; that thread reads on meanwhile, so the loop must
// have nothing else to run (see postFormBeside).
std::optional<std::string> postFormHere(const std::string& address, const std::string& body,
                                        std::chrono::milliseconds timeLimit)
{
    const QUrl url(QString::fromStdString(serviceUrl(address)));
    if (!url.isValid())
        return std::nullopt;

    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader,
                      QByteArrayLiteral("application/x-www-form-urlencoded; charset=UTF-8"));
    // Left to itself Qt asks for gzip and inflates whatever comes, with no
    // bound on what a small body inflates to. Asking for the body as it is
    // keeps every byte that arrives a byte that counts against the bound.
    request.setRawHeader(QByteArrayLiteral("Accept-Encoding"), QByteArrayLiteral("identity"));
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);

    // Owned by this call alone: no connection, cookie or cache outlives it.
    QNetworkAccessManager manager;
    manager.setProxy(QNetworkProxy::NoProxy);
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);

    QNetworkReply* reply = manager.post(request, QByteArray(body.data(), static_cast<int>(body.size())));
    QByteArray received;
    bool overBound = false;
    const auto giveUp = [&] {
        overBound = true;
        reply->abort();
    };
    // Takes what has arrived, never more than one byte past the bound; false
    // once the body is past it, or when memory ran out taking it (Qt must not
    // see an exception from a slot: that is a failed call like any other).
    const auto takeArrived = [&] {
        try {
            received += reply->read(static_cast<qint64>(kMaxReplyBytes + 1) - received.size());
        } catch (const std::exception&) {
            received.clear();
            return false;
        }
        return received.size() <= static_cast<int>(kMaxReplyBytes);
    };
    // A reply that announces more than the bound is given up before its
    // body is read at all.
    QObject::connect(reply, &QNetworkReply::metaDataChanged, [&] {
        bool known = false;
        const qlonglong announced = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&known);
        if (known && announced > static_cast<qlonglong>(kMaxReplyBytes))
            giveUp();
    });
    // The body is taken as it arrives and the call is given up as soon as
    // it passes the bound, so an endless body ends there, not at the limit.
    QObject::connect(reply, &QNetworkReply::readyRead, [&] {
        if (!overBound && !takeArrived())
            giveUp();
    });
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QObject::connect(&deadline, &QTimer::timeout, reply, &QNetworkReply::abort);
    const auto limitMs = std::clamp<long long>(timeLimit.count(), 0, std::numeric_limits<int>::max());
    deadline.start(static_cast<int>(limitMs));
    if (!reply->isFinished())
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    deadline.stop();

    std::optional<std::string> text;
    const bool gotStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
    if (gotStatus && !noWholeReply(reply->error()) && !overBound && !encoded(*reply) && takeArrived()) {
        try {
            text = decodeBody(received, reply->rawHeader("Content-Type"));
        } catch (const std::exception&) {
            text.reset();
        }
    }
    delete reply;
    return text;
}

// The call on a thread of its own, while this thread (the application's
// main thread) waits in a loop that keeps clicks and keys out, as a blocking
// call would, but still runs posted work (label texts, rows). Run here, that
// work would hold up the call's own loop, and Qt's network thread would
// read the reply on at the peer's pace for as long as it lasts: hundreds of
// megabytes past the bound in a second.
std::optional<std::string> postFormBeside(const std::string& address, const std::string& body,
                                          std::chrono::milliseconds timeLimit)
{
    std::optional<std::string> text;
    QEventLoop waiting;
    std::thread helper;
    try {
        helper = std::thread([&] {
            try {
                text = postFormHere(address, body, timeLimit);
            } catch (const std::exception&) {
                text.reset();
            }
            // Queued, so it waits for the loop below even when the call is
            // over before the loop starts.
            QMetaObject::invokeMethod(&waiting, [&waiting] { waiting.quit(); }, Qt::QueuedConnection);
        });
    } catch (const std::system_error&) {
        return postFormHere(address, body, timeLimit);
    }
    waiting.exec(QEventLoop::ExcludeUserInputEvents);
    helper.join();
    return text;
}

}  // namespace

std::string serviceUrl(const std::string& address)
{
    std::string base = address;
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    return base + kPath;
}

std::string formWithToken(const std::string& prefix, const std::string& token)
{
    const QByteArray encoded = QUrl::toPercentEncoding(
        QString::fromUtf8(token.data(), static_cast<int>(token.size())));
    return prefix + encoded.toStdString();
}

std::optional<std::string> postForm(const std::string& address, const std::string& body,
                                    std::chrono::milliseconds timeLimit)
{
    // Without an application object Qt's networking cannot run; fail rather
    // than half-work.
    const QCoreApplication* application = QCoreApplication::instance();
    if (!application)
        return std::nullopt;
    // Only the main thread has other work to run while a call waits.
    if (QThread::currentThread() == application->thread())
        return postFormBeside(address, body, timeLimit);
    return postFormHere(address, body, timeLimit);
}

LookupOutcome Get_Data_thuephone(const std::string& address, const std::string& token,
                                 std::chrono::milliseconds timeLimit)
{
    const std::optional<std::string> text
        = postForm(address, formWithToken("t=api-get-maythue&tokensite=", token), timeLimit);
    if (!text)
        return {};
    // Reading a reply near the bound still takes memory; running out of it
    // is a failed lookup, not the end of the caller (the GUI thread, a
    // monitor).
    try {
        const std::optional<QJsonValue> reply = parseJson(*text);
        if (!reply)
            return {};
        common::diag(common::echoText(*text));
        return classifyRentalReply(*reply);
    } catch (const std::exception&) {
        return {};
    }
}

std::optional<std::string> getNotice(const std::string& address, std::chrono::milliseconds timeLimit)
{
    const std::optional<std::string> text = postForm(address, "t=api-get-thongbao", timeLimit);
    try {
        return text ? readNotice(*text) : std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<SentValue> getDaysLeft(const std::string& address, const std::string& token,
                                     std::chrono::milliseconds timeLimit)
{
    const std::optional<std::string> text
        = postForm(address, formWithToken("t=api-get-ngay&tokensite=", token), timeLimit);
    try {
        return text ? readDaysLeft(*text) : std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace service
