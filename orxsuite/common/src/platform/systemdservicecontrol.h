#pragma once

#include <condition_variable>
#include <mutex>

#include <QByteArray>

#include "platform/servicecontrolapi.h"

// systemd as the service manager: a process with NOTIFY_SOCKET set was started by it. Running is
// reported as READY=1 and stop pending as STOPPING=1 over the notify socket; SIGTERM is the stop control.
class SystemdServiceControl : public ServiceControlApi
{
public:
    bool startDispatcher(const QString& serviceName, ServiceMain serviceMain) override;
    quintptr registerHandler(const QString& serviceName, Handler handler) override;
    bool setStatus(quintptr handle, int state) override;
    unsigned long lastError() const override { return m_lastError; }

    // Sends one notification datagram to the socket named by NOTIFY_SOCKET.
    static bool notify(const QByteArray& state);

private:
    std::mutex m_lock;
    std::condition_variable m_stoppedChanged;
    bool m_stopped = false;
    unsigned long m_lastError = 0;
};
