/*
 * Turns POSIX signals into console control events through a pipe. The signal handler only writes
 * the signal number as one byte; a detached thread reads the bytes and, under handlersLock, holds
 * up to eight of them while neither a handler nor a service stop function is set. Otherwise
 * SIGTERM goes to the stop function when there is one, and any other byte is mapped to an event
 * and dispatched to the handlers, newest first. Setting a handler or a stop function writes the
 * held bytes to the pipe again, in order.
 */
#include "platform/consolecontrolhandler.h"

#include <atomic>
#include <csignal>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace {
std::mutex handlersLock;
std::vector<ConsoleControlHandler::Handler>& handlers()
{
    // Allocated and never freed, so the detached thread can still use the list while static
    // objects are destroyed at exit.
    static auto* list = new std::vector<ConsoleControlHandler::Handler>; // lives to the end of the process
    return *list;
}
std::function<void()>& serviceStop()
{
    static auto* stop = new std::function<void()>; // lives to the end of the process
    return *stop;
}
// Signals that came while no handler was there, in order; they go round again once one is.
constexpr std::size_t maxHeld = 8;
std::vector<unsigned char>& held()
{
    static auto* list = new std::vector<unsigned char>; // lives to the end of the process
    return *list;
}
std::once_flag threadStarted;
int wakePipe[2] = {-1, -1};

void onSignal(int signalNumber)
{
    // write is allowed inside a signal handler, and errno is restored so the interrupted code does
    // not see it change.
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signalNumber);
    [[maybe_unused]] const ssize_t written = ::write(wakePipe[1], &byte, 1);
    errno = saved;
}

void signalLoop()
{
    pthread_setname_np(pthread_self(), "ConsoleControl");
    for (;;) {
        unsigned char byte = 0;
        // An interrupted read is retried; end of file or any other error ends the thread.
        const ssize_t n = ::read(wakePipe[0], &byte, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        std::function<void()> stop;
        {
            std::lock_guard<std::mutex> locker(handlersLock);
            // Signals beyond maxHeld are dropped. The stop function is copied out so that it runs
            // without the lock held.
            if (handlers().empty() && !serviceStop()) {
                if (held().size() < maxHeld)
                    held().push_back(byte);
                continue;
            }
            stop = serviceStop();
        }
        // Without a stop function, SIGTERM falls through and maps to Close, because serviceMode is
        // passed as false.
        if (byte == SIGTERM && stop) {
            stop();
            continue;
        }
        const int event = ConsoleControlHandler::eventForSignal(byte, false);
        if (event >= 0)
            ConsoleControlHandler::dispatch(static_cast<unsigned long>(event));
    }
}

void startSignalThread()
{
    // If the pipe cannot be made, no signal is caught, and since call_once has completed, no later
    // call tries again.
    if (::pipe2(wakePipe, O_CLOEXEC) != 0)
        return;
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART makes calls that the signal interrupts on other threads resume instead of failing
    // with EINTR.
    action.sa_flags = SA_RESTART;
    for (const int s : {SIGINT, SIGQUIT, SIGHUP, SIGTERM})
        ::sigaction(s, &action, nullptr);
    std::thread(signalLoop).detach();
}

// Called with a handler just added: the signals held meanwhile go to the signal thread again.
void replayHeld(std::vector<unsigned char> signals)
{
    for (const unsigned char byte : signals)
        [[maybe_unused]] const ssize_t written = ::write(wakePipe[1], &byte, 1);
}
} // namespace

void ConsoleControlHandler::install(Handler handler)
{
    std::vector<unsigned char> waiting;
    {
        std::lock_guard<std::mutex> locker(handlersLock);
        handlers().push_back(std::move(handler));
        // The held signals are taken under the same lock the signal thread uses to hold them, so
        // no signal is replayed twice.
        waiting.swap(held());
    }
    ensureStarted();
    // Replayed after ensureStarted, so the pipe exists; the bytes pass through the signal thread
    // again and reach the new handler.
    replayHeld(std::move(waiting));
}

int ConsoleControlHandler::heldCount()
{
    std::lock_guard<std::mutex> locker(handlersLock);
    return int(held().size());
}

void ConsoleControlHandler::ensureStarted()
{
    std::call_once(threadStarted, startSignalThread);
}

void ConsoleControlHandler::dispatch(unsigned long event)
{
    std::vector<Handler> snapshot;
    {
        std::lock_guard<std::mutex> locker(handlersLock);
        // The handlers run on a copy without the lock, so a handler may call install without
        // deadlocking.
        snapshot = handlers();
    }
    // Newest handler first; the first one that returns true ends the chain.
    for (auto it = snapshot.rbegin(); it != snapshot.rend(); ++it) {
        if ((*it)(event))
            return;
    }
}

void ConsoleControlHandler::setServiceStopHandler(std::function<void()> stop)
{
    std::vector<unsigned char> waiting;
    {
        std::lock_guard<std::mutex> locker(handlersLock);
        serviceStop() = std::move(stop);
        // Clearing the stop function with an empty one replays nothing.
        if (serviceStop())
            waiting.swap(held());
    }
    ensureStarted();
    replayHeld(std::move(waiting));
}

int ConsoleControlHandler::eventForSignal(int signalNumber, bool serviceMode)
{
    switch (signalNumber) {
    case SIGINT:
        return CtrlC;
    case SIGQUIT:
        return CtrlBreak;
    case SIGHUP:
        return Close;
    case SIGTERM:
        // In service mode SIGTERM is the manager's stop control, not a console event.
        return serviceMode ? -1 : Close;
    default:
        return -1;
    }
}
