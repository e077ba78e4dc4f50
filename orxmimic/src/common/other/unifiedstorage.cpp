#include "other/unifiedstorage.h"
#include "other/unifiedstorage_p.h"

#include <atomic>

#include <QAbstractSocket>
#include <QDataStream>
#include <QFile>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QMap>
#include <QMetaType>
#include <QReadLocker>
#include <QSize>
#include <QWriteLocker>

#include "helpers/mimiclogging.h"
#include "helpers/systemhelper.h"

namespace {
std::atomic<UnifiedStorage*> currentInstance{nullptr};

const QString binaryPrefix = QStringLiteral("binary://");
const QString mappedPrefix = QStringLiteral("mapped://");
const QString nativePrefix = QStringLiteral("native://");

QVariantMap sizeToForm(const QVariant& value)
{
    const QSize size = value.toSize();
    return {{QStringLiteral("width"), size.width()}, {QStringLiteral("height"), size.height()}};
}

QVariant sizeFromForm(const QVariantMap& form)
{
    return QSize(form.value(QStringLiteral("width")).toInt(), form.value(QStringLiteral("height")).toInt());
}

QVariant decodeBinary(const QJsonValue& value)
{
    const QByteArray bytes = QByteArray::fromBase64(value.toString().toUtf8());
    QDataStream stream(bytes);
    QVariant decoded;
    stream >> decoded;
    return stream.status() == QDataStream::Ok ? decoded : QVariant();
}

void warnMalformed(const QString& name)
{
    qCWarning(lcCore) << "Snapshot key" << name << "is malformed.";
}
} // namespace

UnifiedStoragePrivate::UnifiedStoragePrivate(UnifiedStorage* q)
    : QObject(q)
    , q(q)
{
    currentInstance = q;
    qRegisterMetaType<QAbstractSocket::SocketError>("QAbstractSocket::SocketError");
    qRegisterMetaType<QHostAddress>("QHostAddress");
    // Registering the map also registers its view as an associative iterable.
    qRegisterMetaType<QMap<QString, QString>>("QMap<QString, QString>");
    SystemHelper::registerConverter(QMetaType::QSize, sizeToForm, sizeFromForm);
}

UnifiedStoragePrivate::~UnifiedStoragePrivate()
{
    UnifiedStorage* expected = q;
    currentInstance.compare_exchange_strong(expected, nullptr);
}

void UnifiedStoragePrivate::readSnapshot(const QJsonObject& snapshot, QHash<QString, QVariant>* into)
{
    for (auto it = snapshot.constBegin(); it != snapshot.constEnd(); ++it) {
        const QString name = it.key();
        if (name.startsWith(binaryPrefix)) {
            into->insert(QString(name).remove(binaryPrefix), decodeBinary(it.value()));
        } else if (name.startsWith(mappedPrefix)) {
            const QStringList parts = QString(name).remove(mappedPrefix).split(QLatin1Char('?'));
            const int typeId =
                parts.size() == 2 ? QMetaType::type(parts.at(1).toUtf8()) : QMetaType::UnknownType;
            // Without converters for the type there is nothing to turn the member into.
            if (typeId == QMetaType::UnknownType || !SystemHelper::hasConverter(typeId)) {
                warnMalformed(name);
                continue;
            }
            into->insert(parts.at(0),
                         SystemHelper::fromStorableForm(it.value().toObject().toVariantMap(), typeId));
        } else if (name.startsWith(nativePrefix)) {
            into->insert(QString(name).remove(nativePrefix), it.value().toVariant());
        } else {
            warnMalformed(name);
        }
    }
}

UnifiedStorage::UnifiedStorage(QObject* parent)
    : QObject(parent)
    , d(std::make_unique<UnifiedStoragePrivate>(this))
{}

// The private part is a child object: the unique pointer deletes it before QObject would.
UnifiedStorage::~UnifiedStorage() = default;

UnifiedStorage* UnifiedStorage::instance()
{
    UnifiedStorage* storage = currentInstance;
    if (!storage)
        qFatal("You forgot to initialize the UnifiedStorage!");
    return storage;
}

void UnifiedStorage::store(const QString& uri, const QVariant& value)
{
    QWriteLocker locker(&d->lock);
    d->values.insert(uri, value);
}

QVariant UnifiedStorage::restore(const QString& uri, const QVariant& fallback)
{
    QReadLocker locker(&d->lock);
    return d->values.value(uri, fallback);
}

QVariant UnifiedStorage::restore(const QString& uri)
{
    return restore(uri, QVariant());
}

void UnifiedStorage::remove(const QString& uri)
{
    QWriteLocker locker(&d->lock);
    d->values.remove(uri);
}

QVariant UnifiedStorage::take(const QString& uri)
{
    const QVariant value = restore(uri);
    remove(uri);
    return value;
}

bool UnifiedStorage::contains(const QString& uri)
{
    QReadLocker locker(&d->lock);
    return d->values.contains(uri);
}

void UnifiedStorage::loadSnapshot(const QString& path, bool keepCurrent)
{
    QFile file(path);
    // No snapshot yet is the normal first start, not a failure.
    if (!file.exists()) {
        qCDebug(lcCore) << "No bucket snapshot at" << path;
        return;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        qCCritical(lcCore) << "Failed reading bucket snapshot from" << path;
        return;
    }
    QHash<QString, QVariant> fresh;
    if (keepCurrent) {
        QReadLocker locker(&d->lock);
        fresh = d->values;
    }
    const QByteArray bytes = file.readAll();
    file.close();
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        // Only an object holds members; anything else would empty the store.
        const int code =
            error.error != QJsonParseError::NoError ? int(error.error) : int(QJsonParseError::MissingObject);
        qCCritical(lcCore) << "Failed parsing bucket snapshot from" << path << code;
        return;
    }
    UnifiedStoragePrivate::readSnapshot(document.object(), &fresh);
    {
        QWriteLocker locker(&d->lock);
        d->values = fresh;
    }
    emit snapshotLoaded(path);
}

void UnifiedStorage::loadSnapshot(const QString& path)
{
    loadSnapshot(path, false);
}

void UnifiedStorage::clear()
{
    QWriteLocker locker(&d->lock);
    d->values.clear();
}
