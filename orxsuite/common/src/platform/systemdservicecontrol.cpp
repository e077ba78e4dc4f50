/*
 * Implements the service control interface over systemd. The dispatcher runs the service main on
 * its own thread and waits until setStatus reports Stopped, which wakes it through a mutex-guarded
 * flag and a condition variable. The stop control arrives through ConsoleControlHandler, and
 * status changes go to systemd as datagrams on the NOTIFY_SOCKET socket. instance() hands out a
 * test replacement when one is set, else one shared object.
 */
#include "platform/systemdservicecontrol.h"

#include <cerrno>
#include <thread>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/consolecontrolhandler.h"

namespace {
ServiceControlApi* testInstance = nullptr;
} // namespace

ServiceControlApi* ServiceControlApi::instance()
{
    if (testInstance)
        return testInstance;
    // Built on first use; setInstance(nullptr) returns to it.
    static SystemdServiceControl system;
    return &system;
}

void ServiceControlApi::setInstance(ServiceControlApi* api)
{
    testInstance = api;
}

bool SystemdServiceControl::startDispatcher(const QString&, ServiceMain serviceMain)
{
    if (qEnvironmentVariableIsEmpty("NOTIFY_SOCKET")) {
        m_lastError = errorNotStartedByServiceManager;
        return false;
    }
    {
        std::lock_guard<std::mutex> locker(m_lock);
        // Cleared before the thread starts, so a Stopped from an earlier run cannot end the wait
        // at once.
        m_stopped = false;
    }
    // The service main runs on a thread of its own, as a service manager would run it.
    std::thread main(std::move(serviceMain));
    {
        std::unique_lock<std::mutex> locker(m_lock);
        m_stoppedChanged.wait(locker, [this] { return m_stopped; });
    }
    main.join();
    return true;
}

quintptr SystemdServiceControl::registerHandler(const QString&, Handler handler)
{
    ConsoleControlHandler::setServiceStopHandler([handler] { handler(ControlStop); });
    // Any non-zero value serves, as setStatus only tests for zero.
    return 1;
}

bool SystemdServiceControl::setStatus(quintptr handle, int state)
{
    if (!handle)
        return false;
    bool sent = true;
    // StartPending sends nothing and counts as sent; Stopped sends nothing but releases the
    // waiting dispatcher.
    if (state == Running)
        sent = notify("READY=1");
    else if (state == StopPending)
        sent = notify("STOPPING=1");
    if (state == Stopped) {
        std::lock_guard<std::mutex> locker(m_lock);
        m_stopped = true;
        m_stoppedChanged.notify_all();
    }
    return sent;
}

bool SystemdServiceControl::notify(const QByteArray& state)
{
    const QByteArray path = qgetenv("NOTIFY_SOCKET");
    sockaddr_un address = {};
    // The path must leave at least one byte of sun_path free.
    if (path.isEmpty() || size_t(path.size()) >= sizeof(address.sun_path))
        return false;
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, path.constData(), size_t(path.size()));
    if (address.sun_path[0] == '@')
        address.sun_path[0] = '\0'; // abstract socket
    // The length counts the path only, with no terminating NUL, so an abstract name is matched
    // exactly.
    const socklen_t length = socklen_t(offsetof(sockaddr_un, sun_path) + size_t(path.size()));

    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; a short send counts as failure.
    const ssize_t sent = ::sendto(fd, state.constData(), size_t(state.size()), MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(&address), length);
    ::close(fd);
    return sent == state.size();
}
