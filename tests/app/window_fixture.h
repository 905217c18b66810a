#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMainWindow>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "app/ui_mainwindow.h"
#include "tests/support/http_test_server.h"
#include "tests/support/temp_dir.h"

namespace testing_support {

// A built main window whose monitors talk to a closed loopback port, read
// an empty program folder and never wake up again.
class WindowFixture {
public:
    // `adjust` may point the window at test servers before it is built.
    explicit WindowFixture(const std::function<void(Environment&)>& adjust = {})
    {
        Environment environment;
        environment.programDir = QString::fromStdString(m_programDir.path());
        environment.adbProgram = QString::fromStdString(m_programDir.path() + "/ADB/adb");
        environment.serviceAddress = QStringLiteral("http://127.0.0.1:9/");
        environment.supportAddress = QUrl(QStringLiteral("http://127.0.0.1:9/support"));
        environment.sleep = [](std::chrono::seconds) {
            std::this_thread::sleep_for(std::chrono::hours(24));
        };
        environment.lanAddress = [] { return std::optional<std::string>("127.0.0.2"); };
        if (adjust)
            adjust(environment);
        // Workers may still hold the window after a test ends, so it is never
        // destroyed.
        ui = new Ui_MainWindow(std::move(environment));
        window = new QMainWindow;
        ui->setupUi(window);
    }

    // Runs posted actions until `done` holds or `timeoutMs` passes.
    template <typename Predicate>
    static bool processUntil(Predicate done, int timeoutMs = 5000)
    {
        QElapsedTimer timer;
        timer.start();
        while (!done()) {
            if (timer.elapsed() > timeoutMs)
                return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        return true;
    }

    TempDir m_programDir{"vorna-app"};
    Ui_MainWindow* ui;
    QMainWindow* window;
};

// A rental service on loopback whose notice is `notice`; every other call
// is closed unanswered. Null when it cannot listen.
inline std::unique_ptr<HttpTestServer> startNoticeService(const std::string& notice)
{
    const QJsonObject reply{{"data", QJsonArray{QJsonObject{{"content", QString::fromStdString(notice)}}}}};
    const std::string body = QJsonDocument(reply).toJson(QJsonDocument::Compact).toStdString();
    return HttpTestServer::start([body](const HttpRequest& request) {
        if (request.body.rfind("t=api-get-thongbao", 0) == 0)
            return HttpResponse::json(body);
        return HttpResponse::close();
    });
}

}  // namespace testing_support
