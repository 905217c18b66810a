#include <QApplication>
#include <QGuiApplication>
#include <QMainWindow>
#include <QtGlobal>

#include <cstdio>

#include "adb/platform.h"
#include "app/qt_messages.h"
#include "app/ui_mainwindow.h"
#include "common/diagnostics.h"
#include "common/process_end.h"
#include "relay/descriptor_limit.h"

int main(int argc, char* argv[])
{
    // Before anything opens a descriptor or starts adb, whose server
    // inherits the limit too.
    relay::raiseDescriptorLimit();
    // Before any child starts: a pipe given to this program as its output
    // ends when the program ends, not when the last adb server it started
    // ends.
    adb::keepStandardHandlesFromChildren();
    // Beside the program, where a user finds it; else in the user's own
    // folder, as a log the guide sends users to must exist. Before the
    // application object, so that what Qt says while it starts (a platform
    // plugin that does not load) is in the log too.
    (void)common::startProgramLog(common::programFolder(), common::userLogFolder());
    app::routeQtMessagesToDiagnostics();
    // Before the application object, which reads them. Qt 5.15 declares the
    // program per-monitor DPI aware on Windows, so Windows does not stretch
    // the window; without scaling, texts would grow with the display's DPI
    // inside a window whose sizes in pixels stay. Scaled, every size follows
    // the display: 750 x 300 is 1125 x 450 device pixels at 150 %, where
    // PassThrough keeps 1.5 (Qt 5 would round it to 2). Qt 6 always
    // scales, and rounds by PassThrough already.
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QCoreApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
    QGuiApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
#endif
    QApplication application(argc, argv);
    const Environment environment = Environment::program();
    QMainWindow MainWindow;
    Ui_MainWindow ui(environment);
    ui.setupUi(&MainWindow);
    MainWindow.show();
    const int result = application.exec();

    // Workers are never joined: end here, before static destruction (or, on
    // Windows, DLL detach code) could pull objects from under a worker that
    // is still running. The log writes each line at once; only standard
    // output holds a buffer.
    std::fflush(stdout);
    common::endProcessNow(result);
}
