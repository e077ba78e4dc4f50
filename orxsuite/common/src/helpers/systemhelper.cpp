/*
 * Resolves, creates and records the configuration folder, and reports the machine, the client
 * identity and the operating system through Platform and QSysInfo. initConfigurationPath must run
 * and succeed first: until then configurationPath returns an empty string. The xor helpers pair
 * up: xorEncode combines the text with both keys and wraps it in base64, and xorDecode unwraps the
 * base64 and combines it with the same keys again. Since xor undoes itself, this restores the
 * text. Both refuse operands of unequal byte lengths, through equallyLong.
 */
#include "helpers/systemhelper.h"

#include <cstdio>
#include <stdexcept>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QMutex>
#include <QStringList>
#include <QSysInfo>

#include "platform/platform.h"

Q_LOGGING_CATEGORY(lcSystemHelper, "orxlink.helpers.system")

namespace {
// Guards configurationFolder, which initConfigurationPath writes and configurationPath reads,
// possibly from other threads.
QMutex pathLock;
QString configurationFolder;

// The three operands of one encode or decode call are equally long.
bool equallyLong(const QByteArray& first, const QByteArray& second, const QByteArray& third)
{
    if (first.size() == second.size() && second.size() == third.size())
        return true;
    qCWarning(lcSystemHelper).nospace() << "Refusing to xor operands of different lengths: " << first.size()
                                        << ", " << second.size() << ", " << third.size();
    return false;
}
} // namespace

QString SystemHelper::configurationPathFor(const QString& programData, const QString& subFolder)
{
    // An empty PROGRAMDATA falls back to the platform default. Two fixed folder levels follow,
    // then the sub-folder if one is given: base "/data" and sub-folder "t" end in
    // "/data/<fixed>/<fixed>/t".
    const QString base = programData.isEmpty() ? Platform::defaultDataBase() : programData;
    QString path = QStringLiteral("%1/%2/%3").arg(base, QStringLiteral("Velstrom"), QStringLiteral("Orvex"));
    if (!subFolder.isEmpty())
        path += QStringLiteral("/%1").arg(subFolder);
    return path;
}

bool SystemHelper::createPrivateFolder(const QString& path)
{
    const QString absolute = QDir(path).absolutePath();
    QStringList missing;
    QString level = absolute;
    // Walks up to the first existing ancestor and prepends each missing level, so the levels are
    // created from the top down. The parent == level test stops at a root that does not exist.
    while (!level.isEmpty() && !QFileInfo::exists(level)) {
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
        // Only levels made here become owner-only; levels that already existed, or that another
        // program made, keep their permissions.
        QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    // Also covers the case where nothing was missing but the path names a file.
    return QFileInfo(absolute).isDir();
}

bool SystemHelper::restrictToOwner(const QString& filePath)
{
    return QFile::setPermissions(filePath, QFile::ReadOwner | QFile::WriteOwner);
}

void SystemHelper::initConfigurationPath()
{
    // An empty QM_PD means no sub-folder.
    const QString path =
        configurationPathFor(QString::fromUtf8(qgetenv("PROGRAMDATA")), QString::fromUtf8(qgetenv("QM_PD")));
    if (!createPrivateFolder(path))
        throw std::runtime_error("Configuration path is inaccessible.");

    // The folder is stored absolute, so a later change of the working directory does not move it.
    const QString absolute = QDir(path).absolutePath();
    {
        QMutexLocker locker(&pathLock);
        configurationFolder = absolute;
    }
    // Written to stdout directly rather than through the logging category.
    const QByteArray line = "Configuration base path: " + absolute.toUtf8() + '\n';
    std::fputs(line.constData(), stdout);
    std::fflush(stdout);
}

QString SystemHelper::configurationPath()
{
    QMutexLocker locker(&pathLock);
    return configurationFolder;
}

QString SystemHelper::machineId()
{
    // Quotes are removed and blanks trimmed: "\"abc\"\n" becomes "abc".
    const QString id = Platform::machineId().remove(QLatin1Char('"')).trimmed();
    if (id.isEmpty())
        qCWarning(lcSystemHelper) << "No machine id found!";
    return id;
}

QString SystemHelper::userIdentity()
{
    const QString user = Platform::identityValue("USERNAME");
    const QString client = Platform::identityValue("CLIENTNAME");
    const QString computer = Platform::identityValue("COMPUTERNAME");
    QString identity;
    if (!user.isEmpty()) {
        identity += user;
        if (!client.isEmpty() || !computer.isEmpty())
            identity += QLatin1Char('@');
    }
    if (!client.isEmpty()) {
        identity += client;
        if (!computer.isEmpty())
            identity += QLatin1Char('.');
    }
    identity += computer;
    return identity;
}

QString SystemHelper::productType()
{
    return QSysInfo::productType();
}

QString SystemHelper::productVersion()
{
    return QSysInfo::productVersion();
}

QString SystemHelper::hostName()
{
    return QSysInfo::machineHostName();
}

bool SystemHelper::isAdministrator()
{
    return Platform::isAdministrator();
}

QByteArray SystemHelper::xorBytes(const QByteArray& a, const QByteArray& b)
{
    if (a.size() < b.size()) {
        qCWarning(lcSystemHelper).nospace()
            << "Refusing to xor: the first operand has " << a.size() << " bytes, the second " << b.size();
        return {};
    }
    // The result is as long as b; bytes of a beyond that are ignored.
    QByteArray result(b.size(), Qt::Uninitialized);
    for (int i = 0; i < b.size(); ++i)
        result[i] = char(a.at(i) ^ b.at(i));
    return result;
}

QString SystemHelper::xorEncode(const QString& text, const QString& firstKey, const QString& secondKey)
{
    const QByteArray plain = text.toUtf8();
    const QByteArray first = firstKey.toUtf8();
    const QByteArray second = secondKey.toUtf8();
    if (!equallyLong(plain, first, second))
        return {};
    // The lengths are counted in UTF-8 bytes, not characters, so a non-ASCII character needs
    // several key bytes.
    return QString::fromLatin1(xorBytes(first, xorBytes(second, plain)).toBase64());
}

QString SystemHelper::xorDecode(const QString& firstKey, const QString& encoded, const QString& secondKey)
{
    const QByteArray::FromBase64Result decoded =
        QByteArray::fromBase64Encoding(encoded.toUtf8(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) {
        qCWarning(lcSystemHelper) << "Refusing to decode a text that is not base64";
        return {};
    }
    const QByteArray first = firstKey.toUtf8();
    const QByteArray second = secondKey.toUtf8();
    if (!equallyLong(*decoded, first, second))
        return {};
    return QString::fromUtf8(xorBytes(first, xorBytes(second, *decoded)));
}

QString SystemHelper::toHexString(const QByteArray& bytes)
{
    QStringList parts;
    parts.reserve(bytes.size());
    // There is no zero padding, so byte 10 shows as "0xA".
    for (const char byte : bytes)
        parts << QStringLiteral("0x") + QString::number(quint8(byte), 16).toUpper();
    return parts.join(QLatin1Char(' '));
}
