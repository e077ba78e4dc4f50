#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

#include <QList>

#include "platform/servicecontrolapi.h"

// A service manager for tests: runs the service main on a thread of its own, records every
// status, and lets the test send controls.
class FakeServiceControl : public ServiceControlApi
{
public:
    // 0 runs the service; any other value makes the dispatcher fail with that error.
    explicit FakeServiceControl(unsigned long dispatcherError = 0);
    ~FakeServiceControl() override;

    bool startDispatcher(const QString& serviceName, ServiceMain serviceMain) override;
    quintptr registerHandler(const QString& serviceName, Handler handler) override;
    bool setStatus(quintptr handle, int state) override;
    unsigned long lastError() const override { return m_error; }

    // Sends a control as the service manager would, from a thread of its own; waits for it.
    void sendControl(unsigned long control);
    QList<int> statuses() const;
    // Holds the service main back this long after the dispatcher starts, as a slow manager would.
    void setServiceMainDelay(int ms) { m_serviceMainDelayMs = ms; }
    // Sends a control from a thread of its own while the service reports the given status, and
    // waits for it at most 200 ms, as a manager that does not wait for the service would.
    void setControlOnStatus(int state, unsigned long control);

private:
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    unsigned long m_error;
    Handler m_handler;
    QList<int> m_statuses;
    bool m_stopped = false;
    int m_serviceMainDelayMs = 0;
    int m_controlState = 0;
    unsigned long m_control = 0;
    std::thread m_controlThread;
};
