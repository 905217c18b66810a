#include <QApplication>
#include <QMainWindow>

#include <cstdio>
#include <cstdlib>

#include "app/ui_mainwindow.h"

int main(int argc, char* argv[])
{
    QApplication application(argc, argv);
    QMainWindow MainWindow;
    Ui_MainWindow ui(Environment::program());
    ui.setupUi(&MainWindow);
    MainWindow.show();
    const int result = application.exec();

    // Workers are never joined: end here, before static destruction could
    // pull objects from under a worker that is still running.
    std::fflush(stdout);
    std::_Exit(result);
}
