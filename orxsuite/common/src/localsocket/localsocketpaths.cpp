/*
 * Builds socket file paths. The server side follows RUNTIME_DIRECTORY, while a client prefers the
 * fixed service folder when the socket file exists there.
 */
#include "localsocket/localsocketpaths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace LocalSocketPaths {
QString serverPath(const QString& name)
{
    if (name.contains(QLatin1Char('/')))
        return name;
    // systemd lists one folder per RuntimeDirectory entry, separated by ':'.
    const QByteArray runtime = qgetenv("RUNTIME_DIRECTORY").split(':').first();
    const QString folder = runtime.isEmpty() ? QDir::tempPath() : QFile::decodeName(runtime);
    return folder + QLatin1Char('/') + name;
}

QString clientPath(const QString& name)
{
    if (name.contains(QLatin1Char('/')))
        return name;
    const QString service = QLatin1String(serviceRuntimeFolder) + QLatin1Char('/') + name;
    if (QFileInfo(service).exists())
        return service;
    return QDir::tempPath() + QLatin1Char('/') + name;
}
} // namespace LocalSocketPaths
