#include "service/rental_client.h"

#include <algorithm>
#include <exception>
#include <limits>

#include <QByteArray>
#include <QCoreApplication>
#include <QEventLoop>
#include <QHostAddress>
#include <QNetworkProxy>
#include <QString>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>
#include <QtGlobal>

#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
#include <QStringDecoder>
#else
#include <QTextCodec>
#endif

#include "common/diagnostics.h"
#include "service/http_reply.h"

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

// True when the body came in a coding that was not asked for (gzip,
// deflate, ...): its bytes are not the reply's text.
bool encoded(const HttpReplyReader& reply)
{
    const QByteArray coding = QByteArray::fromStdString(reply.header("Content-Encoding").value_or("")).trimmed().toLower();
    return !coding.isEmpty() && coding != "identity";
}

// The request: a form POST that asks for the body as it is and for the
// connection to end with the reply.
QByteArray requestFor(const QUrl& url, const std::string& body)
{
    QByteArray target = url.path(QUrl::FullyEncoded).toUtf8();
    if (url.hasQuery())
        target += '?' + url.query(QUrl::FullyEncoded).toUtf8();
    QByteArray host = url.host(QUrl::FullyEncoded).toUtf8();
    if (QHostAddress(url.host()).protocol() == QAbstractSocket::IPv6Protocol)
        host = '[' + host + ']';
    if (url.port() != -1)
        host += ':' + QByteArray::number(url.port());
    // Without Accept-Encoding a server may compress; identity keeps every
    // byte that arrives a byte that counts against the bound. The User-Agent
    // is the one Qt's own HTTP client sends: some hosts turn away requests
    // without one.
    return "POST " + target + " HTTP/1.1\r\n"
           "Host: " + host + "\r\n"
           "Content-Type: application/x-www-form-urlencoded; charset=UTF-8\r\n"
           "Content-Length: " + QByteArray::number(static_cast<qulonglong>(body.size())) + "\r\n"
           "Accept-Encoding: identity\r\n"
           "User-Agent: Mozilla/5.0\r\n"
           "Connection: close\r\n"
           "\r\n"
           + QByteArray(body.data(), static_cast<int>(body.size()));
}

// The call, on the calling thread, over a socket of its own. Two bounds
// hold what it holds whatever the reply's framing: Qt's buffer for the
// socket (kSocketReadBufferBytes; once it is full Qt stops reading the
// connection until the call takes from it, so the peer is held back by TCP
// itself) and what the reader keeps of the reply (its head, and
// kMaxReplyBytes of body, refused as soon as it announces or passes that).
std::optional<std::string> postFormHere(const std::string& address, const std::string& body,
                                        std::chrono::milliseconds timeLimit)
{
    const QUrl url(QString::fromStdString(serviceUrl(address)));
    if (!url.isValid() || url.scheme() != QLatin1String("http") || url.host().isEmpty())
        return std::nullopt;

    // Owned by this call alone: no connection outlives it.
    QTcpSocket socket;
    socket.setProxy(QNetworkProxy::NoProxy);
    socket.setReadBufferSize(kSocketReadBufferBytes);
    HttpReplyReader reader(kMaxReplyBytes);
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);

    const QByteArray request = requestFor(url, body);
    // Takes everything Qt holds; a read that frees Qt's buffer lets it read
    // the connection on. Memory running out while reading is a failed call:
    // Qt must not see an exception from a slot.
    const auto takeArrived = [&] {
        try {
            while (reader.state() == HttpReplyReader::State::Reading && socket.bytesAvailable() > 0) {
                const QByteArray piece = socket.read(kSocketReadBufferBytes);
                if (piece.isEmpty())
                    break;
                reader.feed(std::string_view(piece.constData(), static_cast<std::size_t>(piece.size())));
            }
        } catch (const std::exception&) {
            return false;
        }
        return true;
    };
    bool over = false;
    const auto finish = [&] {
        over = true;
        deadline.stop();
        loop.quit();
    };
    QObject::connect(&socket, &QTcpSocket::connected, [&] { socket.write(request); });
    QObject::connect(&socket, &QTcpSocket::readyRead, [&] {
        if (!takeArrived() || reader.state() != HttpReplyReader::State::Reading)
            finish();
    });
    QObject::connect(&socket, &QTcpSocket::disconnected, [&] {
        if (takeArrived())
            reader.end();
        finish();
    });
    QObject::connect(&socket, &QTcpSocket::errorOccurred, [&](QAbstractSocket::SocketError error) {
        // The peer's close shows here too, before `disconnected`; what it
        // sent before it still counts.
        if (error != QAbstractSocket::RemoteHostClosedError)
            finish();
    });
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    const auto limitMs = std::clamp<long long>(timeLimit.count(), 0, std::numeric_limits<int>::max());
    deadline.start(static_cast<int>(limitMs));
    socket.connectToHost(url.host(), static_cast<quint16>(url.port(80)));
    // A failure that shows at once ends the call before its loop runs.
    if (!over)
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    socket.abort();

    if (reader.state() != HttpReplyReader::State::Done || encoded(reader))
        return std::nullopt;
    try {
        return decodeBody(QByteArray::fromStdString(reader.body()),
                          QByteArray::fromStdString(reader.header("Content-Type").value_or("")));
    } catch (const std::exception&) {
        return std::nullopt;
    }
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
