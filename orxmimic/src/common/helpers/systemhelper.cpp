#include "helpers/systemhelper.h"

#include <unistd.h>

#include <cstdio>
#include <initializer_list>
#include <stdexcept>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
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
    static ProcessState s;
    return s;
}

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
        QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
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
    bool blank = !exists;
    if (exists && file.open(QIODevice::ReadOnly)) {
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
    const QString path =
        configurationPathFor(qEnvironmentVariable("PROGRAMDATA"), qEnvironmentVariable("QM_PD"));
    QDir dir(path);
    if (!createPrivateFolder(dir.absolutePath()))
        throw std::runtime_error("Configuration path is inaccessible.");
    setConfigurationPath(QDir::fromNativeSeparators(dir.absolutePath()));
    const QByteArray line = "Configuration base path: " + configurationPath().toUtf8() + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fflush(stdout);
}

QString SystemHelper::configurationPathFor(const QString& programData, const QString& subFolder)
{
    const QString base = programData.isEmpty() ? defaultDataBase() : programData;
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
    const QString identifier = readOrCreateIdentifier(configurationPath() + QStringLiteral("/sn_cache"));
    // One identifier per run, so discovery, properties and window all report the same one.
    QMutexLocker locker(&state().mutex);
    if (state().identifier.isEmpty())
        state().identifier = identifier;
    return state().identifier;
}

QString SystemHelper::userIdentity()
{
    const auto variable = [](std::initializer_list<const char*> names) {
        for (const char* name : names) {
            const QString value = QString::fromLocal8Bit(qgetenv(name));
            if (!value.isEmpty())
                return value;
        }
        return QString();
    };
    const auto joined = [](const QString& left, QChar separator, const QString& right) {
        return left.isEmpty() || right.isEmpty() ? left + right : left + separator + right;
    };
    QString computer = variable({"COMPUTERNAME"});
    if (computer.isEmpty())
        computer = QSysInfo::machineHostName();
    return joined(variable({"USERNAME", "USER", "LOGNAME"}), QLatin1Char('@'),
                  joined(variable({"CLIENTNAME"}), QLatin1Char('.'), computer));
}

QStringList SystemHelper::machineIdFiles()
{
    return {QStringLiteral("/etc/machine-id"), QStringLiteral("/var/lib/dbus/machine-id")};
}

QString SystemHelper::machineId(const QStringList& files)
{
    for (const QString& fileName : files) {
        QFile file(fileName);
        if (!file.open(QIODevice::ReadOnly))
            continue;
        // 32 hexadecimal digits, perhaps quoted; anything else is no id.
        const QByteArray hex = file.read(256).replace('"', QByteArray()).trimmed().toLower();
        const QByteArray bytes = QByteArray::fromHex(hex);
        if (hex.size() == 32 && bytes.toHex() == hex)
            return QUuid::fromRfc4122(bytes).toString(QUuid::WithoutBraces);
    }
    qWarning() << "No machine id found!";
    return {};
}

QString SystemHelper::productVersion()
{
    return QSysInfo::productVersion();
}

bool SystemHelper::isUserAdmin()
{
    return ::geteuid() == 0;
}

QString SystemHelper::toHexString(const QByteArray& data)
{
    QString text;
    text.reserve(data.size() * 5);
    for (int i = 0; i < data.size(); ++i) {
        if (i > 0)
            text += QLatin1Char(' ');
        text += QStringLiteral("0x") + QString::number(quint8(data.at(i)), 16).toUpper();
    }
    return text;
}

QByteArray SystemHelper::xorBytes(const QByteArray& data, const QByteArray& key)
{
    if (data.size() < key.size()) {
        qCWarning(lcCore).nospace() << "Refusing to xor " << data.size() << " bytes with a key of "
                                    << key.size();
        return {};
    }
    QByteArray result = key;
    for (int i = 0; i < result.size(); ++i)
        result[i] = char(result.at(i) ^ data.at(i));
    return result;
}

QString SystemHelper::obfuscate(const QString& a, const QString& b, const QString& c)
{
    const QByteArray last = c.toUtf8();
    const QByteArray keys = xorBytes(a.toUtf8(), last);
    if (keys.size() != last.size())
        return {};
    return QString::fromLatin1(xorBytes(keys, b.toUtf8()).toBase64());
}

QString SystemHelper::deobfuscate(const QString& a, const QString& encoded, const QString& c)
{
    const QByteArray::FromBase64Result hidden =
        QByteArray::fromBase64Encoding(encoded.toUtf8(), QByteArray::AbortOnBase64DecodingErrors);
    if (!hidden) {
        qCWarning(lcCore) << "Refusing to decode a text that is not base64";
        return {};
    }
    const QByteArray half = xorBytes(c.toUtf8(), hidden.decoded);
    if (half.size() != hidden.decoded.size())
        return {};
    return QString::fromUtf8(xorBytes(a.toUtf8(), half));
}

QString SystemHelper::pointFToString(const QPointF& point)
{
    return QStringLiteral("%1,%2").arg(QString::number(point.x(), 'g', 6),
                                       QString::number(point.y(), 'g', 6));
}

QString SystemHelper::rectFToString(const QRectF& rect)
{
    return QStringLiteral("%1 %2x%3")
        .arg(pointFToString(rect.topLeft()), QString::number(rect.width(), 'g', 6),
             QString::number(rect.height(), 'g', 6));
}

QPointF SystemHelper::pointFFromString(const QString& text)
{
    const QStringList parts = text.split(QLatin1Char(','), Qt::SkipEmptyParts);
    if (parts.size() != 2)
        return {};
    return QPointF(parts.at(0).toFloat(), parts.at(1).toFloat());
}

QRectF SystemHelper::rectFFromString(const QString& text)
{
    const QStringList parts = text.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    const QStringList size = parts.value(1).split(QLatin1Char('x'), Qt::SkipEmptyParts);
    if (parts.size() != 2 || size.size() != 2)
        return {};
    return QRectF(pointFFromString(parts.at(0)), QSizeF(size.at(0).toFloat(), size.at(1).toFloat()));
}

bool SystemHelper::waitFor(std::function<bool()> condition, int timeoutMs)
{
    if (!condition)
        return false;
    QElapsedTimer clock;
    clock.start();
    bool met = condition();
    while (!met && clock.elapsed() < timeoutMs) {
        QCoreApplication::processEvents();
        met = condition();
    }
    return met;
}

QVariantMap SystemHelper::mapDifference(const QVariantMap& first, const QVariantMap& second)
{
    QVariantMap difference;
    for (auto it = first.cbegin(); it != first.cend(); ++it) {
        if (it.value().userType() == QMetaType::QVariantMap) {
            const QVariantMap nested = mapDifference(it.value().toMap(), second.value(it.key()).toMap());
            if (!nested.isEmpty())
                difference.insert(it.key(), nested);
        } else if (it.value() != second.value(it.key())) {
            difference.insert(it.key(), it.value());
        }
    }
    return difference;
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
    return toForm ? toForm(value) : QVariantMap();
}

QVariant SystemHelper::fromStorableForm(const QVariantMap& form, int typeId)
{
    FromFormFunction fromForm;
    {
        QReadLocker locker(&converters().lock);
        fromForm = converters().fromForm.value(typeId);
    }
    return fromForm ? fromForm(form) : QVariant();
}
