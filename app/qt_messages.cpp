#include "app/qt_messages.h"

#include <QByteArray>
#include <QMessageLogContext>
#include <QString>

#include <map>
#include <mutex>
#include <string>

#include "common/diagnostics.h"

namespace app {
namespace {

// Seen texts and how often each came. Keyed by the line as written, which
// is already bounded by the echo bound, so the map holds at most
// kQtMessagesTracked keys of at most a few KiB each.
struct Repeats {
    std::mutex lock;
    std::map<std::string, int> seen;
};

Repeats& repeats()
{
    static Repeats state;
    return state;
}

const char* kindName(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return "debug";
    case QtInfoMsg:
        return "info";
    case QtWarningMsg:
        return "warning";
    case QtCriticalMsg:
        return "critical";
    case QtFatalMsg:
        return "fatal";
    }
    return "message";
}

void toDiagnostics(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    const QByteArray text = message.toUtf8();
    const std::string line = std::string("Qt ") + kindName(type) + ": "
        + common::echoText(std::string_view(text.constData(), static_cast<std::size_t>(text.size())));
    // A fatal message ends the program right after this returns: it is
    // always written.
    if (type != QtFatalMsg) {
        Repeats& state = repeats();
        std::lock_guard<std::mutex> guard(state.lock);
        auto found = state.seen.find(line);
        if (found == state.seen.end()) {
            if (state.seen.size() >= kQtMessagesTracked)
                state.seen.clear();
            found = state.seen.emplace(line, 0).first;
        }
        const int count = ++found->second;
        if (count > kQtMessageRepeatsShown + 1)
            return;
        if (count == kQtMessageRepeatsShown + 1) {
            common::diag(line + " (" + std::to_string(count) + " times; further repeats are left out)");
            return;
        }
    }
    common::diag(line);
}

}  // namespace

QtMessageHandler routeQtMessagesToDiagnostics()
{
    return qInstallMessageHandler(toDiagnostics);
}

void forgetQtMessages()
{
    Repeats& state = repeats();
    std::lock_guard<std::mutex> guard(state.lock);
    state.seen.clear();
}

}  // namespace app
