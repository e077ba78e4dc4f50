/*
 * Holds process-wide settings behind locks. The configuration folder, the serial number and a
 * per-run identifier share one mutex. A registry of converters between values and storable maps
 * has its own read-write lock. initConfigurationPath must run before configurationPath returns a
 * folder. getIdentifier prefers the serial number, then the identifier already chosen this run,
 * then one read from or written to the sn_cache file in the configuration folder.
 */
#include "helpers/systemhelper.h"

#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QReadWriteLock>
#include <QStandardPaths>
#include <QSysInfo>
#include <QUuid>

#include "helpers/mimiclogging.h"

namespace {
struct ProcessState
{
    QMutex mutex;
    QString configurationPath;
    QString serialNumber;
    QString identifier;
};

ProcessState& state()
{
    // Built once on first use, thread-safely, so no set-up call is needed.
    static ProcessState s;
    return s;
}

// Both hashes are keyed by the same type id, and registerConverter fills them together.
struct ConverterRegistry
{
    QReadWriteLock lock;
    QHash<int, SystemHelper::ToFormFunction> toForm;
    QHash<int, SystemHelper::FromFormFunction> fromForm;
};

ConverterRegistry& converters()
{
    static ConverterRegistry r;
    return r;
}

// Base where PROGRAMDATA is unset: "/var/lib" for root, the user's data folder otherwise.
QString defaultDataBase()
{
    if (::geteuid() == 0)
        return QStringLiteral("/var/lib");
    QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (base.isEmpty())
        base = QDir::homePath() + QStringLiteral("/.local/share");
    return base;
}

// Creates the folder and its missing parents, each owner-only as the suite's other folders.
bool createPrivateFolder(const QString& path)
{
    QStringList missing;
    // Walks up from the path while levels are missing, prepending each one so that folders are
    // made from the top down. For /a/b/c with only /a present, missing becomes /a/b then /a/b/c.
    // The root's parent is itself, which stops the walk.
    for (QString level = path; !level.isEmpty() && !QFileInfo::exists(level);) {
        missing.prepend(level);
        const QString parent = QFileInfo(level).path();
        if (parent == level)
            break;
        level = parent;
    }
    for (const QString& folder : qAsConst(missing)) {
        if (!QDir().mkdir(folder)) {
            // Another program starting at the same time may have made it first.
            if (QFileInfo(folder).isDir())
                continue;
            return false;
        }
        // Owner read, write and search only. A folder made elsewhere first skips this step and
        // keeps its own permissions.
        QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    // This check also catches a path that already existed but is a file rather than a folder.
    return QFileInfo(path).isDir();
}

QString newUuid()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// The identifier kept in the cache file, or a new one written there; a fresh one that is
// not kept when the file cannot be read.
QString readOrCreateIdentifier(const QString& fileName)
{
    qCInfo(lcModbus) << "Accessing cache file:" << fileName;
    QFile file(fileName);
    const bool exists = file.exists();
    // A file that exists but cannot be opened keeps blank false, so it is not overwritten. It then
    // fails the read below, and a fresh, uncached UUID is returned.
    bool blank = !exists;
    if (exists && file.open(QIODevice::ReadOnly)) {
        // Whitespace alone counts as blank, the same as a missing file.
        blank = QString::fromUtf8(file.readAll()).trimmed().isEmpty();
        file.close();
    }
    if (blank) {
        // Missing or blank: a new UUID takes its place. One that cannot be read is left alone.
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(newUuid().toUtf8()) == -1)
            qCWarning(lcModbus) << "Could not write uuid to cache:" << file.errorString();
        else
            file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
        file.close();
    }
    if (!file.open(QIODevice::ReadOnly)) {
        qCWarning(lcModbus) << "Could not read cache file:" << file.errorString()
                            << "create an uncached identifier.";
        return newUuid();
    }
    // The value returned is what the file holds after any write, so a written UUID is returned
    // only if it can be read back.
    const QString identifier = QString::fromUtf8(file.readAll()).trimmed();
    if (identifier.isEmpty()) {
        qCWarning(lcModbus) << "Could not read cache file:" << fileName << "create an uncached identifier.";
        return newUuid();
    }
    qCInfo(lcModbus) << "Cached ID:" << identifier;
    return identifier;
}
} // namespace

void SystemHelper::initConfigurationPath()
{
    // PROGRAMDATA picks the base and QM_PD an optional last folder; with both unset, the default
    // base is used with no sub-folder.
    const QString path =
        configurationPathFor(qEnvironmentVariable("PROGRAMDATA"), qEnvironmentVariable("QM_PD"));
    QDir dir(path);
    // A folder that cannot be made stops start-up with an exception instead of running without a
    // configuration path.
    if (!createPrivateFolder(dir.absolutePath()))
        throw std::runtime_error("Configuration path is inaccessible.");
    setConfigurationPath(QDir::fromNativeSeparators(dir.absolutePath()));
    // Written straight to stdout so that the path shows whatever the logging rules are.
    const QByteArray line = "Configuration base path: " + configurationPath().toUtf8() + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fflush(stdout);
}

QString SystemHelper::configurationPathFor(const QString& programData, const QString& subFolder)
{
    const QString base = programData.isEmpty() ? defaultDataBase() : programData;
    // Example: base "/data" and sub-folder "t" give "/data", then the two fixed folder names, then
    // "/t", joined by slashes.
    QString path =
        QStringLiteral("%1/%2/%3").arg(base, QStringLiteral("Velstrom"), QStringLiteral("Orxmimic"));
    if (!subFolder.isEmpty())
        path += QStringLiteral("/%1").arg(subFolder);
    return path;
}

void SystemHelper::setConfigurationPath(const QString& path)
{
    QMutexLocker locker(&state().mutex);
    state().configurationPath = path;
}

QString SystemHelper::configurationPath()
{
    QString path;
    {
        QMutexLocker locker(&state().mutex);
        path = state().configurationPath;
    }
    // Read under the lock and warned about outside it; callers get an empty string when
    // initConfigurationPath has not run.
    if (path.isEmpty())
        qCWarning(lcCore) << "Configuration path not set!";
    return path;
}

void SystemHelper::setSerialNumber(const QString& serialNumber)
{
    QMutexLocker locker(&state().mutex);
    state().serialNumber = serialNumber;
}

QString SystemHelper::serialNumber()
{
    QMutexLocker locker(&state().mutex);
    return state().serialNumber;
}

QString SystemHelper::getIdentifier()
{
    const QString serial = serialNumber();
    if (!serial.isEmpty())
        return serial;
    {
        QMutexLocker locker(&state().mutex);
        if (!state().identifier.isEmpty())
            return state().identifier;
    }
    // The file is read without the lock held. If two threads get here together, the first to store
    // its value wins, and both return the stored one.
    const QString identifier = readOrCreateIdentifier(configurationPath() + QStringLiteral("/sn_cache"));
    // One identifier per run, so discovery, properties and window all report the same one.
    QMutexLocker locker(&state().mutex);
    if (state().identifier.isEmpty())
        state().identifier = identifier;
    return state().identifier;
}

QString SystemHelper::userIdentity()
{
    const auto variable = [](const char* name) {
        return QString::fromLocal8Bit(qgetenv(name));
    };
    QString user = variable("USERNAME");
    if (user.isEmpty())
        user = variable("USER");
    if (user.isEmpty())
        user = variable("LOGNAME");
    const QString client = variable("CLIENTNAME");
    QString computer = variable("COMPUTERNAME");
    if (computer.isEmpty())
        computer = QSysInfo::machineHostName();

    QString host = client;
    if (!client.isEmpty() && !computer.isEmpty())
        host += QLatin1Char('.');
    host += computer;
    if (user.isEmpty() || host.isEmpty())
        return user + host;
    return user + QLatin1Char('@') + host;
}

QString SystemHelper::toHexString(const QByteArray& data)
{
    QString text;
    // Each byte takes at most five characters, "0xFF" plus a separator. Digits are not padded, so
    // byte 0x0A prints as "0xA".
    text.reserve(data.size() * 5);
    for (int i = 0; i < data.size(); ++i) {
        if (i > 0)
            text += QLatin1Char(' ');
        text += QStringLiteral("0x") + QString::number(quint8(data.at(i)), 16).toUpper();
    }
    return text;
}

void SystemHelper::registerConverter(int typeId, ToFormFunction toForm, FromFormFunction fromForm)
{
    QWriteLocker locker(&converters().lock);
    converters().toForm.insert(typeId, std::move(toForm));
    converters().fromForm.insert(typeId, std::move(fromForm));
}

bool SystemHelper::hasConverter(int typeId)
{
    QReadLocker locker(&converters().lock);
    return converters().toForm.contains(typeId) && converters().fromForm.contains(typeId);
}

QVariantMap SystemHelper::toStorableForm(const QVariant& value)
{
    ToFormFunction toForm;
    {
        QReadLocker locker(&converters().lock);
        toForm = converters().toForm.value(value.userType());
    }
    // The function is copied under the read lock and called after the lock is released, so a
    // converter can itself use the registry without deadlock. A type with no converter gives an
    // empty map.
    return toForm ? toForm(value) : QVariantMap();
}

QVariant SystemHelper::fromStorableForm(const QVariantMap& form, int typeId)
{
    FromFormFunction fromForm;
    {
        QReadLocker locker(&converters().lock);
        fromForm = converters().fromForm.value(typeId);
    }
    // An unregistered type id gives an invalid QVariant.
    return fromForm ? fromForm(form) : QVariant();
}
