#pragma once

#include <utility>

#include <QObject>

class EnetsPeer;
class EnetsPeerWorker;
class QThread;

class EnetsPeerPrivate : public QObject
{
    Q_OBJECT
public:
    explicit EnetsPeerPrivate(EnetsPeer* q);
    ~EnetsPeerPrivate() override;

    // Runs call on the worker's thread after every call posted before it.
    template <typename Call> void post(Call call)
    {
        QMetaObject::invokeMethod(worker, std::move(call), Qt::QueuedConnection);
    }

    EnetsPeer* const q;
    EnetsPeerWorker* const worker;
    QThread* const thread;
};
