/*
 * Records, from an object's destroyed signal, that it went and which QThread descendants were
 * still running, in a State shared by the watch and the connected lambda.
 */
#include "destructionwatch.h"

#include <QMutex>
#include <QObject>
#include <QThread>

struct DestructionWatch::State
{
    QMutex lock;
    bool destroyed = false;
    QStringList running;
};

DestructionWatch::DestructionWatch(QObject* object)
    : m_state(std::make_shared<State>())
{
    // The lambda keeps its own shared_ptr copy, so the state outlives the watch if the object goes
    // later.
    const std::shared_ptr<State> state = m_state;
    // Direct: runs in the destroying thread while the children are still there.
    QObject::connect(object, &QObject::destroyed, [state](QObject* gone) {
        QStringList running;
        // findChildren searches recursively, so threads under grandchildren count too.
        for (const QThread* thread : gone->findChildren<QThread*>()) {
            if (thread->isRunning())
                running << (thread->objectName().isEmpty() ? QStringLiteral("(unnamed)")
                                                           : thread->objectName());
        }
        // The lock is needed because the signal may come on another thread than the one reading.
        QMutexLocker locker(&state->lock);
        state->destroyed = true;
        state->running = running;
    });
}

bool DestructionWatch::destroyed() const
{
    QMutexLocker locker(&m_state->lock);
    return m_state->destroyed;
}

QStringList DestructionWatch::runningThreads() const
{
    QMutexLocker locker(&m_state->lock);
    return m_state->running;
}
