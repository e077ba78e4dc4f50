#pragma once

#include <mutex>

#include <QObject>
#include <QString>

// The glue to the service manager: the dispatcher, the service main function, the control
// handler and status reports. One exists while the service runs.
class ServiceWorker : public QObject
{
    Q_OBJECT
public:
    explicit ServiceWorker(const QString& serviceName, QObject* parent = nullptr);
    ~ServiceWorker() override;

    void dispatch();
    void setServiceStatus(int state);

    static void serviceMain();
    static void handler(unsigned long control);

    // The program's own start control, sent only by serviceMain.
    static constexpr unsigned long controlStart = 256;

signals:
    void stop();
    void start();
    void stopFinished();
    void failed();

private:
    QString m_serviceName;
    // Reports a status with m_lock held.
    void reportStatus(int state);

    // Guards the handle, the state and m_finished between the service main's thread, the
    // control handler's thread and the stop report.
    std::mutex m_lock;
    quintptr m_statusHandle = 0;
    bool m_finished = false;
    bool m_stopping = false;
    int m_currentState = 1;
};
