#pragma once

#include <memory>

#include <QObject>
#include <QString>

class ServiceControllerPrivate;

// Runs the service manager's dispatcher on the thread "ServiceWorkerThread" and forwards its
// start and stop requests; they arrive queued in the controller's thread.
class ServiceController : public QObject
{
    Q_OBJECT
public:
    explicit ServiceController(const QString& serviceName, QObject* parent = nullptr);
    ~ServiceController() override;

    void startThread();
    // Reports "stopped", lets the dispatcher return, then quits and joins the service thread.
    void finish();

signals:
    void start();
    void stop();
    // The dispatcher failed for another reason than a process not started by the service manager.
    void failed();

private:
    std::unique_ptr<ServiceControllerPrivate> const d;
};
