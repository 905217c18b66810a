#include "app/ui_mainwindow.h"

#include <QCoreApplication>

Environment Environment::program()
{
    Environment environment;
    environment.programDir = QCoreApplication::applicationDirPath();
#ifdef Q_OS_WIN
    environment.adbProgram = QStringLiteral("ADB\\adb.exe");
#else
    environment.adbProgram = QStringLiteral("ADB/adb");
#endif
    environment.serviceAddress = QStringLiteral(VORNA_SERVICE_ADDRESS);
    environment.supportAddress = QUrl(QStringLiteral(VORNA_SUPPORT_ADDRESS));
    environment.sleep = common::realSleeper();
    return environment;
}
