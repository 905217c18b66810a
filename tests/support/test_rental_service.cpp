// A stand-in rental service for end-to-end tests and for trying the tool
// without the real service:
//
//   test_rental_service --listen 127.0.0.1:PORT --config FILE
//
// PORT 0 picks a free port. Prints "listening on HOST:PORT" once it listens,
// then one line per request (target and raw body), and serves until killed.
// FILE is JSON, read again for every request so a test can change it while
// the service runs:
//
//   {
//     "notice": "Thông báo <b>mới</b>",
//     "tokens": {
//       "TOKEN-A": {
//         "days": 5,
//         "rows": [[1, "z", "x", "y", "127.0.0.1:5555", "2026-12-01", "Đang thuê"]]
//       },
//       "TOKEN-B": { "days": "02", "rows": [] }
//     }
//   }
//
// Calls (form field t): api-get-thongbao answers {"data":[{"content": notice}]};
// api-get-ngay answers {"data":[[token, days, "active"]]} (no "days": an
// empty "data"); api-get-maythue answers {"data": rows} ("rows" missing: an
// empty array). A token not in the file, or an unknown call, gets a JSON
// object without "data". An unreadable FILE gets an HTML error page.

#include <cstdio>
#include <string>

#include <QByteArray>
#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include "tests/support/http_test_server.h"

namespace {

using testing_support::HttpRequest;
using testing_support::HttpResponse;

const char kErrorReply[] = R"({"status":"error","message":"token không hợp lệ"})";

std::optional<QJsonObject> readConfig(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return document.object();
}

std::string compact(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}

HttpResponse answer(const QString& configPath, const HttpRequest& request)
{
    const std::string path = "/2T_modun/modun_post.php";
    const bool rightPath = request.target.size() >= path.size()
        && request.target.compare(request.target.size() - path.size(), path.size(), path) == 0;
    const auto fields = testing_support::decodeForm(request.body);
    const std::optional<QJsonObject> config = readConfig(configPath);
    if (!rightPath || !fields || !config) {
        HttpResponse page;
        page.status = rightPath ? 500 : 404;
        page.contentType = "text/html; charset=UTF-8";
        page.body = "<html><body><h1>" + std::to_string(page.status) + "</h1></body></html>";
        return page;
    }

    const std::string call = testing_support::formField(*fields, "t").value_or("");
    if (call == "api-get-thongbao") {
        QJsonArray data;
        if (config->contains(QStringLiteral("notice")))
            data.append(QJsonObject{{QStringLiteral("id"), 1},
                                    {QStringLiteral("content"), config->value(QStringLiteral("notice"))}});
        return HttpResponse::json(compact({{QStringLiteral("status"), QStringLiteral("success")},
                                           {QStringLiteral("data"), data}}));
    }

    const std::optional<std::string> token = testing_support::formField(*fields, "tokensite");
    const QJsonObject tokens = config->value(QStringLiteral("tokens")).toObject();
    const QString key = QString::fromStdString(token.value_or(""));
    if (!token || !tokens.contains(key) || (call != "api-get-ngay" && call != "api-get-maythue"))
        return HttpResponse::json(kErrorReply);

    const QJsonObject entry = tokens.value(key).toObject();
    QJsonArray data;
    if (call == "api-get-ngay") {
        if (entry.contains(QStringLiteral("days")))
            data.append(QJsonArray{key, entry.value(QStringLiteral("days")), QStringLiteral("active")});
    } else {
        data = entry.value(QStringLiteral("rows")).toArray();
    }
    return HttpResponse::json(compact({{QStringLiteral("status"), QStringLiteral("success")},
                                       {QStringLiteral("data"), data}}));
}

int usage()
{
    std::fprintf(stderr, "usage: test_rental_service --listen HOST:PORT --config FILE\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    // Qt reads the arguments as the system passed them (UTF-16 on Windows),
    // so a configuration path outside the ANSI code page still works.
    QCoreApplication application(argc, argv);
    const QStringList arguments = application.arguments();
    QString listen;
    QString configPath;
    for (int i = 1; i + 1 < arguments.size(); i += 2) {
        if (arguments[i] == QLatin1String("--listen"))
            listen = arguments[i + 1];
        else if (arguments[i] == QLatin1String("--config"))
            configPath = arguments[i + 1];
        else
            return usage();
    }
    const int colon = listen.lastIndexOf(QLatin1Char(':'));
    if (arguments.size() != 5 || colon < 0 || configPath.isEmpty())
        return usage();
    const std::string host = listen.left(colon).toStdString();
    bool isNumber = false;
    const uint port = listen.mid(colon + 1).toUInt(&isNumber, 10);
    if (!isNumber || port > 65535)
        return usage();
    if (!readConfig(configPath)) {
        std::fprintf(stderr, "test_rental_service: cannot read %s as a JSON object\n",
                     configPath.toLocal8Bit().constData());
        return 2;
    }

    std::string error;
    const auto server = testing_support::HttpTestServer::start(
        [configPath](const HttpRequest& request) {
            std::printf("%s %s\n", request.target.c_str(), request.body.c_str());
            std::fflush(stdout);
            return answer(configPath, request);
        },
        host, static_cast<std::uint16_t>(port), &error);
    if (!server) {
        std::fprintf(stderr, "test_rental_service: %s\n", error.c_str());
        return 1;
    }
    std::printf("listening on %s:%u\n", server->host().c_str(), static_cast<unsigned>(server->port()));
    std::fflush(stdout);
    // Requests are served on the server's own threads; this one only waits
    // to be ended.
    return application.exec();
}
