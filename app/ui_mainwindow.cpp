#include "app/ui_mainwindow.h"

#include <QAbstractItemView>
#include <QCoreApplication>
#include <QDir>
#include <QUrl>
#include <QFont>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QItemSelectionModel>
#include <QLabel>
#include <QMainWindow>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QSpacerItem>
#include <QStatusBar>
#include <QTableWidget>
#include <QVBoxLayout>

#include <functional>
#include <string>
#include <utility>

#include "app/appearance.h"
#include "app/device_cells.h"
#include "adb/adb_runner.h"
#include "adb/bulk_commands.h"
#include "app/gui_posting.h"
#include "app/gui_wait.h"
#include "app/markup_rebuild.h"
#include "app/proxy_worker.h"
#include "app/shell_open.h"
#include "monitors/monitors.h"
#include "service/rental_client.h"
#include "service/token_file.h"
#include "common/diagnostics.h"
#include "common/worker.h"

namespace {

constexpr int kColumnCount = 4;
constexpr int kEndpointColumn = 1;

// An icon showing the image file at `path`; an empty icon when the file is missing.
QIcon imageIcon(const char* path)
{
    QIcon icon;
    icon.addPixmap(QPixmap(QString::fromLatin1(path)), QIcon::Normal, QIcon::Off);
    return icon;
}

// One of the two text lines above the table: starts empty, shows rich text
// formatted. Texts reach it only through postLabel, which makes them inert
// and bounded. Whatever its text, the line never widens the window (it
// takes the width the window gives it and wraps its text there) and never
// grows taller than app::look::kTextLineMaxLines lines.
QLabel* textLine(QWidget* parent, const char* objectName, const char* styleSheet)
{
    auto* line = new QLabel(parent);
    line->setObjectName(QString::fromLatin1(objectName));
    line->setStyleSheet(QString::fromLatin1(styleSheet));
    line->setTextFormat(Qt::AutoText);
    line->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    line->setWordWrap(true);
    line->setMaximumHeight(app::look::kTextLineMaxLines * line->fontMetrics().lineSpacing());
    line->setText(QString());
    return line;
}

// Runs `work` on a new worker. The system may refuse the thread (too many
// threads, no memory); the work is then not done, and a line says which.
void startWorkerOrSay(const std::string& what, std::function<void()> work)
{
    if (!common::startWorker(std::move(work)))
        common::diag(what + " not started: no thread");
}

QPushButton* commandButton(QWidget* parent, const char* objectName, app::look::Button look)
{
    auto* button = new QPushButton(parent);
    button->setObjectName(QString::fromLatin1(objectName));
    button->setMinimumSize(QSize(150, 21));
    button->setStyleSheet(app::look::buttonStyle(look, button->objectName()));
    return button;
}

}  // namespace

Ui_MainWindow::Ui_MainWindow(Environment environment) : m_env(std::move(environment)) {}

void Ui_MainWindow::setupUi(QMainWindow* MainWindow)
{
    using app::look::Button;

    MainWindow->setObjectName(QStringLiteral("MainWindow"));
    MainWindow->resize(750, 300);
    MainWindow->setFocusPolicy(Qt::NoFocus);
    MainWindow->setWindowIcon(imageIcon(app::look::kWindowIcon));
    MainWindow->setStyleSheet(QString::fromLatin1(app::look::kWindow));
    MainWindow->setToolButtonStyle(Qt::ToolButtonIconOnly);

    centralwidget = new QWidget(MainWindow);
    centralwidget->setObjectName(QStringLiteral("centralwidget"));
    gridLayout_3 = new QGridLayout(centralwidget);
    gridLayout_3->setObjectName(QStringLiteral("gridLayout_3"));
    verticalLayout_3 = new QVBoxLayout();
    verticalLayout_3->setSpacing(1);
    verticalLayout_3->setObjectName(QStringLiteral("verticalLayout_3"));

    // Top row: the panel toggle beside the notice and status lines.
    horizontalLayout_2 = new QHBoxLayout();
    horizontalLayout_2->setObjectName(QStringLiteral("horizontalLayout_2"));
    pushButton_41 = new QPushButton(centralwidget);
    pushButton_41->setObjectName(QStringLiteral("pushButton_41"));
    pushButton_41->setMinimumSize(QSize(0, 21));
    pushButton_41->setStyleSheet(app::look::buttonStyle(Button::Toggle, pushButton_41->objectName()));
    pushButton_41->setIcon(imageIcon(app::look::kToggleImage));
    pushButton_41->setCheckable(true);
    pushButton_41->setChecked(true);
    horizontalLayout_2->addWidget(pushButton_41);

    verticalLayout_2 = new QVBoxLayout();
    verticalLayout_2->setSpacing(1);
    verticalLayout_2->setObjectName(QStringLiteral("verticalLayout_2"));
    label = textLine(centralwidget, "label", app::look::kNoticeLine);
    verticalLayout_2->addWidget(label);
    label_2 = textLine(centralwidget, "label_2", app::look::kStatusLine);
    verticalLayout_2->addWidget(label_2);
    horizontalLayout_2->addLayout(verticalLayout_2);
    horizontalLayout_2->setStretch(0, 2);
    horizontalLayout_2->setStretch(1, 50);
    verticalLayout_3->addLayout(horizontalLayout_2);

    // Second row: the command panel beside the device table.
    horizontalLayout = new QHBoxLayout();
    horizontalLayout->setSpacing(0);
    horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));
    widget = new QWidget(centralwidget);
    widget->setObjectName(QStringLiteral("widget"));
    gridLayout_2 = new QGridLayout(widget);
    gridLayout_2->setObjectName(QStringLiteral("gridLayout_2"));
    verticalLayout = new QVBoxLayout();
    verticalLayout->setSpacing(5);
    verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
    pushButton_35 = commandButton(widget, "pushButton_35", Button::Orange);
    verticalLayout->addWidget(pushButton_35);
    const QIcon themeIcon = QIcon::fromTheme(QStringLiteral("no"));
    pushButton_38 = commandButton(widget, "pushButton_38", Button::Navy);
    pushButton_38->setIcon(themeIcon);
    pushButton_38->setAutoDefault(false);
    pushButton_38->setDefault(false);
    pushButton_38->setFlat(false);
    verticalLayout->addWidget(pushButton_38);
    pushButton_36 = commandButton(widget, "pushButton_36", Button::Navy);
    pushButton_36->setIcon(themeIcon);
    verticalLayout->addWidget(pushButton_36);
    verticalSpacer = new QSpacerItem(20, 138, QSizePolicy::Minimum, QSizePolicy::Expanding);
    verticalLayout->addItem(verticalSpacer);
    pushButton_40 = commandButton(widget, "pushButton_40", Button::Navy);
    verticalLayout->addWidget(pushButton_40);
    pushButton_39 = commandButton(widget, "pushButton_39", Button::Navy);
    verticalLayout->addWidget(pushButton_39);
    pushButton_37 = commandButton(widget, "pushButton_37", Button::Orange);
    verticalLayout->addWidget(pushButton_37);
    gridLayout_2->addLayout(verticalLayout, 0, 0, 1, 1);
    horizontalLayout->addWidget(widget);

    widget_2 = new QWidget(centralwidget);
    widget_2->setObjectName(QStringLiteral("widget_2"));
    gridLayout = new QGridLayout(widget_2);
    gridLayout->setObjectName(QStringLiteral("gridLayout"));
    tableWidget = new QTableWidget(widget_2);
    tableWidget->setObjectName(QStringLiteral("tableWidget"));
    tableWidget->setColumnCount(kColumnCount);
    QFont headerFont;
    headerFont.setBold(true);
    for (int column = 0; column < kColumnCount; ++column) {
        auto* header = new QTableWidgetItem();
        header->setFont(headerFont);
        tableWidget->setHorizontalHeaderItem(column, header);
    }
    tableWidget->setItemDelegate(new app::CutTextDelegate(tableWidget));
    tableWidget->setStyleSheet(app::look::tableStyle());
    tableWidget->setFrameShape(QFrame::VLine);
    tableWidget->setFrameShadow(QFrame::Plain);
    tableWidget->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    tableWidget->setDragDropMode(QAbstractItemView::NoDragDrop);
    tableWidget->setAlternatingRowColors(true);
    tableWidget->setSelectionMode(QAbstractItemView::MultiSelection);
    tableWidget->setSelectionBehavior(QAbstractItemView::SelectRows);
    tableWidget->setTextElideMode(Qt::ElideMiddle);
    tableWidget->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    tableWidget->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    tableWidget->setGridStyle(Qt::SolidLine);
    tableWidget->setWordWrap(true);
    tableWidget->setCornerButtonEnabled(true);
    for (QHeaderView* header : {tableWidget->horizontalHeader(), tableWidget->verticalHeader()}) {
        header->setCascadingSectionResizes(true);
        header->setSortIndicatorShown(true);
    }
    tableWidget->horizontalHeader()->setDefaultSectionSize(100);
    tableWidget->horizontalHeader()->setStretchLastSection(true);
    gridLayout->addWidget(tableWidget, 0, 0, 1, 1);
    horizontalLayout->addWidget(widget_2);
    horizontalLayout->setStretch(0, 1);
    horizontalLayout->setStretch(1, 10);
    verticalLayout_3->addLayout(horizontalLayout);
    gridLayout_3->addLayout(verticalLayout_3, 0, 0, 1, 1);
    MainWindow->setCentralWidget(centralwidget);

    statusbar = new QStatusBar(MainWindow);
    statusbar->setObjectName(QStringLiteral("statusbar"));
    MainWindow->setStatusBar(statusbar);

    // The monitors start before the window is shown; what they post shows
    // once the event loop runs.
    Th_CheckTB();
    Th_ChecksOnGAU();

    retranslateUi(MainWindow);

    QObject::connect(pushButton_41, &QPushButton::toggled, widget, &QWidget::setVisible);
    QObject::connect(pushButton_35, &QPushButton::clicked, [this] { SetWord(); });
    QObject::connect(pushButton_38, &QPushButton::clicked, [this] { th_for(); });
    QObject::connect(pushButton_36, &QPushButton::clicked, [this] { Open_Token(); });
    QObject::connect(pushButton_40, &QPushButton::clicked, [this] { Th_Web_Ho_Tro(); });
    QObject::connect(pushButton_39, &QPushButton::clicked, [this] { Th_Web_Ho_Tro(); });
    QObject::connect(pushButton_37, &QPushButton::clicked, [this] { killer(); });
}

void Ui_MainWindow::retranslateUi(QMainWindow* MainWindow)
{
    const auto tr = [](const char* text) {
        return QCoreApplication::translate("MainWindow", text);
    };
    MainWindow->setWindowTitle(tr("DAD VORNA - TOOL KẾT NỐI PHONE THUÊ"));
    pushButton_35->setText(tr("LOAD TOKEN"));
    pushButton_38->setText(tr("KẾT NỐI DADOZOVOR"));
    pushButton_36->setText(tr("NHẬP TOKEN"));
    pushButton_40->setText(tr("HỖ TRỢ"));
    pushButton_39->setText(tr("THUÊ THÊM PHONE"));
    pushButton_37->setText(tr("ĐÓNG TOOL"));

    struct Column {
        const char* header;
        int width;
    };
    static constexpr Column kColumns[kColumnCount] = {
        {"THIẾT BỊ", 240}, {"IP", 130}, {"HẠN DÙNG", 100}, {"TRẠNG THÁI", 50}};
    for (int column = 0; column < kColumnCount; ++column) {
        tableWidget->horizontalHeaderItem(column)->setText(tr(kColumns[column].header));
        tableWidget->setColumnWidth(column, kColumns[column].width);
    }
    // Newest device names come first from the first row on.
    tableWidget->horizontalHeader()->setSortIndicator(0, Qt::DescendingOrder);
    tableWidget->setSortingEnabled(true);
}

void Ui_MainWindow::threAdRow(const QString& name, const QString& endpoint, const QString& expiry,
                              const QString& status)
{
    if (!m_waitingRows.add({name, endpoint, expiry, status}))
        return;
    app::postToGui([this, table = QPointer<QTableWidget>(tableWidget)] {
        if (table)
            addWaitingRows();
    });
}

void Ui_MainWindow::addWaitingRows()
{
    app::addRows(*tableWidget, m_waitingRows.takeAll());
}

void Ui_MainWindow::AdRow(const QString& name, const QString& endpoint, const QString& expiry,
                          const QString& status)
{
    app::addRows(*tableWidget, {{name, endpoint, expiry, status}});
}

QStringList Ui_MainWindow::Get_Check_EDIT()
{
    QStringList endpoints;
    for (const QModelIndex& selected : tableWidget->selectionModel()->selectedRows()) {
        const int row = selected.row();
        common::diag(std::to_string(row));
        const QTableWidgetItem* cell = tableWidget->item(row, kEndpointColumn);
        endpoints << (cell ? cell->text() : QString());
    }
    return endpoints;
}

void Ui_MainWindow::Web_Open(const QUrl& address)
{
    if (!app::openWithShell(address)) {
        common::diag(common::echoText("Support page not opened: the system could not open "
                                      + address.toString().toStdString()));
    }
}

void Ui_MainWindow::Th_Web_Ho_Tro()
{
    startWorkerOrSay("Support page", [address = m_env.supportAddress] { Web_Open(address); });
}

void Ui_MainWindow::postLabel(const QPointer<QLabel>& target, const QString& text)
{
    app::postToGui([target, text] {
        // Both lines carry text from outside (the notice, a days count).
        if (target)
            target->setText(app::rebuildMarkup(text));
    });
}

void Ui_MainWindow::SetWord()
{
    Th_CheckliveToken();
    const auto tokens = service::GetToken(m_env.programDir.toStdString());
    if (!tokens)
        return;
    // Each lookup blocks the window; the token's proxy worker starts as soon
    // as its lookup is back, while the later lookups go on.
    for (std::size_t line = 0; line < tokens->size(); ++line) {
        const std::string& token = (*tokens)[line];
        service::LookupOutcome outcome =
            service::Get_Data_thuephone(m_env.serviceAddress.toStdString(), token);
        // The token itself is not written: it is the user's key to the service.
        startWorkerOrSay("Proxy worker of token line " + std::to_string(line + 1),
                         [this, outcome = std::move(outcome), token] { start_proxy(outcome, token); });
    }
}

void Ui_MainWindow::start_proxy(const service::LookupOutcome& outcome, const std::string& token)
{
    proxy::ProxyContext context;
    context.lanAddress = m_env.lanAddress;
    context.registry = &LISTDE;
    context.adbProgram = m_env.adbProgram;
    context.addRow = [this](const service::PhoneRow& phone, const std::string& endpoint) {
        threAdRow(QString::fromStdString(phone.NAME_MAY), QString::fromStdString(endpoint),
                  QString::fromStdString(phone.HetHan), QString::fromStdString(phone.TrangThai));
    };
    proxy::start_proxy(outcome, token, context);
}

void Ui_MainWindow::th_for()
{
    startWorkerOrSay("Reconnect", [adb = m_env.adbProgram, endpoints = Get_Check_EDIT()] {
        adb::forrwws(adb, endpoints);
    });
}

void Ui_MainWindow::Open_Token()
{
    startWorkerOrSay("Token file opener", [programDir = m_env.programDir.toStdString()] {
        service::open_file_Token(programDir, [](const QUrl& url) {
            if (app::openWithShell(url))
                return true;
            common::diag("Token file not opened: the system could not open "
                         + QDir::toNativeSeparators(url.toLocalFile()).toStdString());
            return false;
        });
    });
}

void Ui_MainWindow::killer()
{
    // Its steps wait on adb for seconds when adb hangs; the window keeps
    // painting and answering meanwhile, with clicks and keys held back.
    adb::closeTool(m_env.adbProgram, app::waitAnswering);
}

void Ui_MainWindow::Th_CheckTB()
{
    startWorkerOrSay("Notice monitor", [address = m_env.serviceAddress.toStdString(), sleep = m_env.sleep,
                                        notice = QPointer<QLabel>(label)] {
        monitors::CheckTBNB(address, sleep, [notice](const std::string& text) {
            postLabel(notice, QString::fromStdString(text));
        });
    });
}

void Ui_MainWindow::Th_ChecksOnGAU()
{
    startWorkerOrSay("Expiry monitor", [address = m_env.serviceAddress.toStdString(),
                                        programDir = m_env.programDir.toStdString(), sleep = m_env.sleep,
                                        status = QPointer<QLabel>(label_2)] {
        monitors::CheckSTT(address, programDir, sleep, [status](const std::string& text) {
            postLabel(status, QString::fromStdString(text));
        });
    });
}

void Ui_MainWindow::Th_CheckliveToken()
{
    startWorkerOrSay("Liveness monitor", [this] {
        monitors::CheckliveToken(m_env.serviceAddress.toStdString(), m_env.programDir.toStdString(),
                                 LISTDE, m_env.adbProgram, m_env.sleep);
    });
}
