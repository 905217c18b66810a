#include <QApplication>
#include <QMainWindow>

#include <cstdio>

#include "adb/platform.h"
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
    QApplication application(argc, argv);
    const Environment environment = Environment::program();
    // Beside the program, where a user finds it; a folder the user may not
    // write leaves the program without a log and otherwise unchanged.
    (void)common::startDiagnosticsLog(environment.programDir.toStdString());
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
