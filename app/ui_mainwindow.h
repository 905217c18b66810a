#pragma once

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <optional>
#include <string>

#include "app/device_rows.h"
#include "common/sleeper.h"
#include "relay/device_registry.h"
#include "service/replies.h"

class QGridLayout;
class QHBoxLayout;
class QLabel;
class QMainWindow;
class QPushButton;
class QSpacerItem;
class QStatusBar;
class QTableWidget;
class QVBoxLayout;
class QWidget;

// What the window reads from the outside world. The program uses
// Environment::program(); tests point it at temporary folders, loopback
// servers and a sleeper that returns at once.
struct Environment {
    QString programDir;      // holds bin/token.txt
    QString adbProgram;      // relative to the working directory
    QString serviceAddress;  // "http://host/"
    QUrl supportAddress;
    common::Sleeper sleep;
    std::function<std::optional<std::string>()> lanAddress;

    // The build-time settings and the real clock, adb, resolver. Needs the
    // QApplication to exist (the program directory comes from it).
    static Environment program();
};

// Fills a plain QMainWindow with the tool's widgets and holds every
// operation of the tool. Widgets are named by their object names.
class Ui_MainWindow {
public:
    explicit Ui_MainWindow(Environment environment);

    // Builds the widget tree into `MainWindow`, starts the notice and expiry
    // monitors, sets the texts and wires the commands. Call once.
    void setupUi(QMainWindow* MainWindow);
    void retranslateUi(QMainWindow* MainWindow);

    // Device table. threAdRow may be called from any thread: it hands the
    // row to the GUI thread, which adds every row that is waiting in one
    // pass (app::addRows) as soon as it is free. AdRow adds one row at once;
    // AdRow and Get_Check_EDIT only on the GUI thread.
    void threAdRow(const QString& name, const QString& endpoint, const QString& expiry,
                   const QString& status);
    void AdRow(const QString& name, const QString& endpoint, const QString& expiry,
               const QString& status);
    QStringList Get_Check_EDIT();

    // Commands.
    void SetWord();        // LOAD TOKEN
    void th_for();         // KẾT NỐI DADOZOVOR
    void Open_Token();     // NHẬP TOKEN
    void Th_Web_Ho_Tro();  // HỖ TRỢ, THUÊ THÊM PHONE
    void killer();         // ĐÓNG TOOL (adb::closeTool, its waits through app::waitAnswering)

    // Opens `address` in the default browser.
    static void Web_Open(const QUrl& address);

    relay::DeviceRegistry LISTDE;

    QWidget* centralwidget = nullptr;
    QGridLayout* gridLayout_3 = nullptr;
    QVBoxLayout* verticalLayout_3 = nullptr;
    QHBoxLayout* horizontalLayout_2 = nullptr;
    QPushButton* pushButton_41 = nullptr;
    QVBoxLayout* verticalLayout_2 = nullptr;
    QLabel* label = nullptr;
    QLabel* label_2 = nullptr;
    QHBoxLayout* horizontalLayout = nullptr;
    QWidget* widget = nullptr;
    QGridLayout* gridLayout_2 = nullptr;
    QVBoxLayout* verticalLayout = nullptr;
    QPushButton* pushButton_35 = nullptr;
    QPushButton* pushButton_38 = nullptr;
    QPushButton* pushButton_36 = nullptr;
    QSpacerItem* verticalSpacer = nullptr;
    QPushButton* pushButton_40 = nullptr;
    QPushButton* pushButton_39 = nullptr;
    QPushButton* pushButton_37 = nullptr;
    QWidget* widget_2 = nullptr;
    QGridLayout* gridLayout = nullptr;
    QTableWidget* tableWidget = nullptr;
    QStatusBar* statusbar = nullptr;

private:
    // Monitors, each on a worker of its own: notice and expiry from
    // setupUi, one more liveness monitor per LOAD TOKEN press.
    void Th_CheckTB();
    void Th_ChecksOnGAU();
    void Th_CheckliveToken();

    // The proxy worker of one token (LOAD TOKEN starts one per token line).
    void start_proxy(const service::LookupOutcome& outcome, const std::string& token);

    // Posts a new text for `target` to the GUI thread; there it is shown
    // as app::rebuildMarkup rebuilds it, so nothing it names is ever loaded.
    static void postLabel(const QPointer<QLabel>& target, const QString& text);

    // Adds every row that threAdRow handed over (GUI thread).
    void addWaitingRows();

    Environment m_env;
    app::WaitingRows m_waitingRows;
};
