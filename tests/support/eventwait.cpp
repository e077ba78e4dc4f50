/*
 * Waits that keep this thread's event loop turning: one rechecks a condition between 20 ms loop
 * runs, the other posts a marker to a context's thread and waits until it has run.
 */
#include "eventwait.h"

#include <atomic>
#include <memory>

#include <QElapsedTimer>
#include <QEventLoop>
#include <QObject>
#include <QTimer>

bool runEventsUntil(const std::function<bool()>& done, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > timeoutMs)
            return false;
        QEventLoop loop;
        // Each pass quits after 20 ms, so done() is rechecked about that often and a time-out may
        // end up to one pass late.
        QTimer::singleShot(20, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

bool queuedEventsHandled(QObject* context, int timeoutMs)
{
    // Shared, so that a marker handled after a time-out writes to nothing gone.
    const auto handled = std::make_shared<std::atomic<bool>>(false);
    QMetaObject::invokeMethod(
        context, [handled] { *handled = true; }, Qt::QueuedConnection);
    return runEventsUntil([handled] { return handled->load(); }, timeoutMs);
}
