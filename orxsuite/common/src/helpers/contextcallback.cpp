#include "helpers/contextcallback.h"

#include <QMetaObject>
#include <QMutex>
#include <QObject>

struct ContextCallbackGuard
{
    QMutex mutex;
    QObject* context = nullptr; // guarded by mutex, cleared when the context is destroyed
    QMetaObject::Connection destroyedConnection;

    ~ContextCallbackGuard() { QObject::disconnect(destroyedConnection); }
};

ContextCallback::ContextCallback(QObject* context)
{
    if (!context)
        return;
    m_guard = std::make_shared<ContextCallbackGuard>();
    m_guard->context = context;
    // A functor without a receiver runs directly in the destroying thread, before ~QObject drops
    // the context's posted events. It holds the guard weakly, so a long-lived context keeps none alive.
    std::weak_ptr<ContextCallbackGuard> weak = m_guard;
    m_guard->destroyedConnection = QObject::connect(context, &QObject::destroyed, [weak]() {
        if (const auto guard = weak.lock()) {
            QMutexLocker locker(&guard->mutex);
            guard->context = nullptr;
        }
    });
}

bool ContextCallback::isAlive() const
{
    if (!m_guard)
        return false;
    QMutexLocker locker(&m_guard->mutex);
    return m_guard->context != nullptr;
}

bool ContextCallback::post(std::function<void()> fn) const
{
    if (!m_guard || !fn)
        return false;
    // Posting under the lock: the context cannot finish its destroyed() emission meanwhile, and
    // ~QObject removes the events posted to it afterwards.
    QMutexLocker locker(&m_guard->mutex);
    if (!m_guard->context)
        return false;
    return QMetaObject::invokeMethod(m_guard->context, std::move(fn), Qt::QueuedConnection);
}
