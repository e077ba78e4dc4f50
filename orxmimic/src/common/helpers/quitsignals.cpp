/*
 * Turns SIGTERM, SIGINT and SIGHUP into a quit of the event loop through a pipe. The handler
 * writes the signal number as one byte to the pipe's non-blocking write end. A socket notifier on
 * the read end wakes the thread that created the object, and the notifier's slot calls
 * QCoreApplication::quit. The static write end shows that an instance is active.
 */
#include "helpers/quitsignals.h"

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>

#include "helpers/mimiclogging.h"

namespace {
constexpr int handledSignals[] = {SIGTERM, SIGINT, SIGHUP};
int writeEnd = -1;

void onSignal(int signalNumber)
{
    // errno is saved and restored because the handler can interrupt code between a failing call
    // and its check of errno.
    const int saved = errno;
    const char byte = char(signalNumber);
    // A full pipe already holds a request to quit.
    [[maybe_unused]] const ssize_t written = ::write(writeEnd, &byte, 1);
    errno = saved;
}
} // namespace

class QuitSignalsPrivate
{
public:
    int pipe[2] = {-1, -1};
    std::unique_ptr<QSocketNotifier> notifier;
};

QuitSignals::QuitSignals(QObject* parent)
    : QObject(parent)
    , d(std::make_unique<QuitSignalsPrivate>())
{
    // A second object, or a failed pipe, leaves the notifier empty, so isActive reports false and
    // the destructor does nothing.
    if (writeEnd >= 0 || ::pipe2(d->pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        qCWarning(lcCore) << "Signals cannot be handled: SIGTERM, SIGINT and SIGHUP end the process";
        return;
    }
    writeEnd = d->pipe[1];
    d->notifier = std::make_unique<QSocketNotifier>(d->pipe[0], QSocketNotifier::Read);
    connect(d->notifier.get(), &QSocketNotifier::activated, this, [this] {
        char byte = 0;
        if (::read(d->pipe[0], &byte, 1) != 1)
            return;
        qCInfo(lcCore) << "Signal" << int(byte) << "received, shutting down";
        QCoreApplication::quit();
    });
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART lets system calls that the signal interrupts resume instead of failing with
    // EINTR.
    action.sa_flags = SA_RESTART;
    for (const int signalNumber : handledSignals)
        ::sigaction(signalNumber, &action, nullptr);
}

QuitSignals::~QuitSignals()
{
    if (!isActive())
        return;
    // The default handlers come back before the write end is cleared and the pipe closed, so no
    // handler writes to a closed descriptor.
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (const int signalNumber : handledSignals)
        ::sigaction(signalNumber, &action, nullptr);
    d->notifier.reset();
    writeEnd = -1;
    ::close(d->pipe[0]);
    ::close(d->pipe[1]);
}

bool QuitSignals::isActive() const
{
    return d->notifier != nullptr;
}
