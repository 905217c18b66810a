#pragma once

#include <QCoreApplication>
#include <QMetaObject>

#include <utility>

namespace app {

// Runs `action` on the GUI thread, after the actions posted before it, and
// returns at once. Safe from any thread. `action` carries copies of what it
// needs; widgets it touches are captured as QPointer and checked there, on
// the GUI thread, because the window may be gone by the time it runs.
template <typename Action>
void postToGui(Action&& action)
{
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::forward<Action>(action),
                              Qt::QueuedConnection);
}

}  // namespace app
