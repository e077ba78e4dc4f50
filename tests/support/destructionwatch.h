#pragma once

#include <memory>

#include <QStringList>

class QObject;

// Watches an object until it starts to go (its destroyed() signal, at the start of ~QObject) and
// records then which threads among its descendants are still running: an owner must have ended
// the threads that signal it in its destructor's body, before Qt takes its connections apart.
class DestructionWatch
{
public:
    explicit DestructionWatch(QObject* object);

    bool destroyed() const;
    // The names of the threads still running when the object started to go.
    QStringList runningThreads() const;

private:
    struct State;
    std::shared_ptr<State> m_state;
};
