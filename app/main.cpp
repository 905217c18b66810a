#include <QApplication>
#include <QMainWindow>

#include <cstdio>

#include "app/ui_mainwindow.h"
#include "common/process_end.h"
#include "relay/descriptor_limit.h"

int main(int argc, char* argv[])
{
    // Before anything opens a descriptor or starts adb, whose server
    // inherits the limit too.
    relay::raiseDescriptorLimit();
    QApplication application(argc, argv);
    QMainWindow MainWindow;
    Ui_MainWindow ui(Environment::program());
    ui.setupUi(&MainWindow);
    MainWindow.show();
    const int result = application.exec();

    // Workers are never joined: end here, before static destruction (or, on
    // Windows, DLL detach code) could pull objects from under a worker that
    // is still running.
    std::fflush(stdout);
    common::endProcessNow(result);
}
