#include "app/ui_mainwindow.h"

#include <QCoreApplication>

#include "adb/platform.h"
#include "relay/lan_address.h"

Environment Environment::program()
{
    Environment environment;
    environment.programDir = QCoreApplication::applicationDirPath();
    environment.adbProgram = adb::adbProgram();
    environment.serviceAddress = QStringLiteral(VORNA_SERVICE_ADDRESS);
    environment.supportAddress = QUrl(QStringLiteral(VORNA_SUPPORT_ADDRESS));
    environment.sleep = common::realSleeper();
    environment.lanAddress = relay::lookupLanAddress;
    return environment;
}
