#pragma once

#include <QThread>

class ServiceWorker;

// Runs the dispatcher, then an event loop until the controller quits it.
class ServiceThread : public QThread
{
    Q_OBJECT
public:
    explicit ServiceThread(ServiceWorker* worker, QObject* parent = nullptr);

protected:
    void run() override;

private:
    ServiceWorker* m_worker;
};
