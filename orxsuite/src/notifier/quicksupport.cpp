/*
 * Starts the support program detached, from the given folder and without arguments; a failure is
 * logged as critical and returned as false.
 */
#include "quicksupport.h"

#include <QProcess>
#include <QStringList>

#include "notifierlogging.h"

QString QuickSupport::programName()
{
    return QStringLiteral("Velhelp_gb");
}

bool QuickSupport::start(const QString& folder)
{
    const QString path = QStringLiteral("%1/%2%3").arg(folder, QString(), programName());
    const QStringList arguments;
    qCDebug(lcNotifier).noquote() << "Calling external program Velhelp: " + path << arguments.join(' ');
    // Detached: the program keeps running after the notifier quits.
    if (QProcess::startDetached(path, arguments))
        return true;
    qCCritical(lcNotifier).noquote() << "Failed to start Velhelp: " + path << arguments.join(' ');
    return false;
}
