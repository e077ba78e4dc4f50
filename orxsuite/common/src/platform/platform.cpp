/*
 * Reads what the programs need from Linux: the data folder base, the machine id, identity
 * variables, console and privilege checks, open-file and glibc heap limits, and a local socket
 * peer's user id. Each call is a stateless static that asks the system afresh. machineId runs
 * formatMachineId over each source in turn. Without glibc the heap calls do nothing and return
 * false.
 */
#include "platform/platform.h"

#include <malloc.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QSysInfo>

QString Platform::defaultDataBase()
{
    if (::geteuid() == 0)
        return QStringLiteral("/var/lib");
    QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    // Example: with no writable location and home /home/u, the base becomes /home/u/.local/share.
    if (base.isEmpty())
        base = QDir::homePath() + QStringLiteral("/.local/share");
    return base;
}

QStringList Platform::machineIdSources()
{
    return {QStringLiteral("/etc/machine-id"), QStringLiteral("/var/lib/dbus/machine-id")};
}

QString Platform::formatMachineId(const QByteArray& raw)
{
    // Every double quote is removed, not only surrounding ones, before trimming and lowering; a
    // raw "0123456789ABCDEF0123456789ABCDEF\n" becomes 01234567-89ab-cdef-0123-456789abcdef.
    const QByteArray hex = QByteArray(raw).replace('"', QByteArray()).trimmed().toLower();
    if (hex.size() != 32)
        return {};
    for (const char c : hex) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return {};
    }
    const QString text = QString::fromLatin1(hex);
    return QStringLiteral("%1-%2-%3-%4-%5")
        .arg(text.mid(0, 8), text.mid(8, 4), text.mid(12, 4), text.mid(16, 4), text.mid(20, 12));
}

QString Platform::machineId(const QStringList& sources)
{
    for (const QString& path : sources) {
        QFile file(path);
        // A source that cannot be opened, or whose first 256 bytes hold no valid id, moves on to
        // the next source.
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QString id = formatMachineId(file.read(256));
        if (!id.isEmpty())
            return id;
    }
    return {};
}

QString Platform::identityValue(const char* name)
{
    const QString value = QString::fromLocal8Bit(qgetenv(name));
    if (!value.isEmpty())
        return value;
    const QByteArray key(name);
    if (key == "USERNAME") {
        const QString user = QString::fromLocal8Bit(qgetenv("USER"));
        return user.isEmpty() ? QString::fromLocal8Bit(qgetenv("LOGNAME")) : user;
    }
    if (key == "COMPUTERNAME")
        return QSysInfo::machineHostName();
    // CLIENTNAME and any other name without a fallback end here, empty.
    return {};
}

bool Platform::isAdministrator()
{
    return ::geteuid() == 0;
}

bool Platform::hasConsole()
{
    if (::isatty(STDOUT_FILENO))
        return true;
    // systemd sets JOURNAL_STREAM to "device:inode" of the stream it connected.
    const QByteArray journal = qgetenv("JOURNAL_STREAM");
    if (journal.isEmpty())
        return false;
    struct stat st = {};
    if (::fstat(STDOUT_FILENO, &st) != 0)
        return false;
    // Standard output counts as the journal only when its device and inode, written like 8:1234,
    // match the variable exactly.
    const QByteArray own =
        QByteArray::number(quint64(st.st_dev)) + ':' + QByteArray::number(quint64(st.st_ino));
    return journal == own;
}

bool Platform::raiseOpenFileLimit(quint64* soft, quint64* raised)
{
    struct rlimit limit = {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return false;
    if (soft)
        *soft = quint64(limit.rlim_cur);
    if (raised)
        *raised = quint64(limit.rlim_cur);
    // Already at the hard limit: nothing is set, and both outputs hold the current soft limit.
    if (limit.rlim_cur == limit.rlim_max)
        return true;
    limit.rlim_cur = limit.rlim_max;
    // On failure, raised keeps the old soft limit written above.
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
        return false;
    if (raised)
        *raised = quint64(limit.rlim_cur);
    return true;
}

bool Platform::limitHeapArenas(int arenas)
{
#if defined(__GLIBC__)
    // A non-positive count is refused without calling mallopt, which returns 1 on success.
    return arenas > 0 && mallopt(M_ARENA_MAX, arenas) == 1;
#else
    Q_UNUSED(arenas)
    return false;
#endif
}

bool Platform::releaseFreeHeap()
{
#if defined(__GLIBC__)
    return malloc_trim(0) == 1;
#else
    return false;
#endif
}

uint Platform::peerUserId(qintptr socketDescriptor)
{
    if (socketDescriptor < 0)
        return unknownUserId;
    struct ucred credentials = {};
    socklen_t size = sizeof(credentials);
    // The size check rejects a reply shorter than ucred; every failure maps to unknownUserId.
    if (getsockopt(int(socketDescriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
        size != sizeof(credentials))
        return unknownUserId;
    return uint(credentials.uid);
}
