#pragma once

#include <QObject>
#include <QThread>

class EnetsPeer;
class EnetsPeerWorker;

class EnetsPeerPrivate : public QObject
{
    Q_OBJECT
public:
    explicit EnetsPeerPrivate(EnetsPeer* q);
    ~EnetsPeerPrivate() override;

    // Runs call on the worker's thread, after every call queued before it.
    template <typename Call> void post(Call call);

    EnetsPeer* const q;
    EnetsPeerWorker* const worker;
    QThread* const thread;
};
