#pragma once

#include <functional>

#include <QString>

// The service manager as the service host sees it: a dispatcher that runs the service main
// function and blocks until the service reports "stopped", a control handler, and status reports.
class ServiceControlApi
{
public:
    // The dispatcher's error when the process was not started by the service manager.
    static constexpr unsigned long errorNotStartedByServiceManager = 1063;
    enum Control : unsigned long { ControlStop = 1 };
    enum State { Stopped = 1, StartPending = 2, StopPending = 3, Running = 4 };

    using ServiceMain = std::function<void()>;
    using Handler = std::function<void(unsigned long control)>;

    virtual ~ServiceControlApi() = default;

    // Blocks while the service runs; true once it reported Stopped, false with lastError() else.
    virtual bool startDispatcher(const QString& serviceName, ServiceMain serviceMain) = 0;
    // A non-zero status handle, or 0 when the handler cannot be registered.
    virtual quintptr registerHandler(const QString& serviceName, Handler handler) = 0;
    virtual bool setStatus(quintptr handle, int state) = 0;
    virtual unsigned long lastError() const = 0;

    // The system's service manager, unless a test has set another.
    static ServiceControlApi* instance();
    static void setInstance(ServiceControlApi* api);
};
