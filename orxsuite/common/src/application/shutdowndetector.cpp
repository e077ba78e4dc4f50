/*
 * Creates the process-wide detector once, on the first instance() call, and installs the console
 * control handler that emits aboutToBeKilled on it.
 */
#include "application/shutdowndetector.h"

#include <mutex>

#include <QCoreApplication>
#include <QThread>

#include "platform/consolecontrolhandler.h"

namespace {
std::once_flag created;
QSharedPointer<ShutdownDetector>* detector = nullptr; // lives to the end of the process
} // namespace

QSharedPointer<ShutdownDetector> ShutdownDetector::instance()
{
    std::call_once(created, [] {
        detector = new QSharedPointer<ShutdownDetector>(new ShutdownDetector);
        ConsoleControlHandler::install(&ShutdownDetector::consoleCtrlHandler);
    });
    return *detector;
}

ShutdownDetector::ShutdownDetector()
{
    // Moved to the core application's thread when one exists, so queued receivers run there rather
    // than on the creating thread.
    if (QCoreApplication::instance())
        moveToThread(QCoreApplication::instance()->thread());
}

bool ShutdownDetector::consoleCtrlHandler(unsigned long)
{
    emit instance()->aboutToBeKilled();
    return false;
}
