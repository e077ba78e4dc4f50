#pragma once

#include <QObject>
#include <QSharedPointer>

// Tells interested parts that the console or the system is about to end the process.
// aboutToBeKilled() is emitted synchronously on the console control thread: only receivers
// connected directly run in time, and they must be safe to run from that thread.
class ShutdownDetector : public QObject
{
    Q_OBJECT
public:
    static QSharedPointer<ShutdownDetector> instance();

signals:
    void aboutToBeKilled();

private:
    ShutdownDetector();
    static bool consoleCtrlHandler(unsigned long event);
};
