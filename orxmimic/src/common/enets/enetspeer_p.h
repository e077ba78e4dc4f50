#pragma once

#include <utility>

#include <QMap>
#include <QObject>
#include <QString>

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

    // The same for a slot that takes a map: by name, the map crossing as the registered "StringMap".
    void postByName(const char* slot, const QString& hardwareAddress,
                    const QMap<QString, QString>& properties);

    EnetsPeer* const q;
    EnetsPeerWorker* const worker;
    QThread* const thread;
};
