#pragma once

#include <QThread>

class EnetsPeer;
class EnetsPeerWorker;

class EnetsPeerPrivate
{
public:
    explicit EnetsPeerPrivate(EnetsPeer* q);
    ~EnetsPeerPrivate();

    // Runs call on the worker's thread, after every call queued before it.
    template <typename Call> void post(Call call);

    EnetsPeerWorker* const worker;
    // A child of the public object.
    QThread* const thread;
};
