/*
 * Holds a process-wide map of string keys to QVariant values behind a read-write lock, and saves
 * it to or loads it from a JSON file whose member keys carry a prefix telling how each value was
 * encoded. Creating a storage makes it the one instance() returns; its private part owns the map,
 * the lock and the bookkeeping for background writes. saveSnapshot counts a pending write, then a
 * global-pool task takes the writer mutex, copies the map under the read lock and replaces the
 * file. The destructor blocks until that count drops to zero. loadSnapshot parses the whole file
 * before it swaps the result in under the write lock.
 */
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
#include <QMutexLocker>
#include <QReadLocker>
#include <QSaveFile>
#include <QSize>
#include <QThreadPool>
#include <QWriteLocker>

#include "helpers/mimiclogging.h"
#include "helpers/systemhelper.h"

namespace {
// Atomic so that instance() can read it from any thread while a storage is being built or torn
// down.
std::atomic<UnifiedStorage*> currentInstance{nullptr};

const QString binaryPrefix = QStringLiteral("binary://");
const QString mappedPrefix = QStringLiteral("mapped://");
const QString nativePrefix = QStringLiteral("native://");
const QString oldKeyMark = QStringLiteral("quillon_mark/");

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
    // The member is the base64 text of a QVariant serialized by QDataStream, as encodeBinary
    // writes it; bytes that fail to deserialize give an invalid QVariant, which readSnapshot still
    // stores under the key.
    const QByteArray bytes = QByteArray::fromBase64(value.toString().toUtf8());
    QDataStream stream(bytes);
    QVariant decoded;
    stream >> decoded;
    return stream.status() == QDataStream::Ok ? decoded : QVariant();
}

// Types that JSON holds as they are.
bool isNative(int typeId)
{
    switch (typeId) {
    case QMetaType::Bool:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::QString:
    case QMetaType::QStringList:
    case QMetaType::QVariantList:
    case QMetaType::QVariantMap:
        return true;
    default:
        return false;
    }
}

QString encodeBinary(const QVariant& value)
{
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    stream << value;
    return QString::fromLatin1(bytes.toBase64());
}

// Writes a temporary file beside path, owner-only, and renames it over path. On failure the
// temporary file is gone (QSaveFile removes it at the latest when it goes) and path untouched.
bool replaceFile(const QString& path, const QByteArray& bytes, QString* error)
{
    // The chain stops at the first step that fails, and errorString() then describes that step.
    QSaveFile file(path);
    if (file.open(QIODevice::WriteOnly) &&
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) &&
        file.write(bytes) == bytes.size() && file.commit()) {
        return true;
    }
    *error = file.errorString();
    return false;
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
    // The newest storage always becomes the current one, replacing any earlier one.
    currentInstance = q;
    qRegisterMetaType<QAbstractSocket::SocketError>("QAbstractSocket::SocketError");
    qRegisterMetaType<QHostAddress>("QHostAddress");
    // Registering the map also registers its view as an associative iterable.
    qRegisterMetaType<QMap<QString, QString>>("QMap<QString, QString>");
    // With this converter, QSize values are stored as a {width, height} object under a mapped key
    // instead of as binary.
    SystemHelper::registerConverter(QMetaType::QSize, sizeToForm, sizeFromForm);
}

UnifiedStoragePrivate::~UnifiedStoragePrivate()
{
    UnifiedStorage* expected = q;
    // The pointer is cleared only while it still points here, so destroying an older storage does
    // not unregister a newer one.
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
            // The member's JSON object is turned back into a map and handed to the converter
            // registered for that type id.
            into->insert(parts.at(0),
                         SystemHelper::fromStorableForm(it.value().toObject().toVariantMap(), typeId));
        } else if (name.startsWith(nativePrefix)) {
            into->insert(QString(name).remove(nativePrefix), it.value().toVariant());
        } else {
            warnMalformed(name);
        }
    }
}

QJsonObject UnifiedStoragePrivate::snapshotOf(const QHash<QString, QVariant>& entries)
{
    QVariantMap out;
    for (auto it = entries.constBegin(); it != entries.constEnd(); ++it) {
        const QVariant& value = it.value();
        const int typeId = value.userType();
        // Converters are tried first, so a type that has one is written as mapped even if it is
        // also native; everything else falls through to binary.
        if (SystemHelper::hasConverter(typeId)) {
            out.insert(mappedPrefix + it.key() + QLatin1Char('?') +
                           QString::fromLatin1(QMetaType::typeName(typeId)),
                       SystemHelper::toStorableForm(value));
        } else if (isNative(typeId)) {
            out.insert(nativePrefix + it.key(), value);
        } else {
            out.insert(binaryPrefix + it.key(), encodeBinary(value));
        }
    }
    return QJsonObject::fromVariantMap(out);
}

void UnifiedStoragePrivate::writeSnapshot(const QString& path)
{
    QMutexLocker writer(&writerMutex);
    QHash<QString, QVariant> copy;
    {
        QReadLocker locker(&lock);
        // The copy is taken only after writerMutex is won, and the read lock is released before
        // the slow file write, so store() and restore() are not blocked during disk I/O.
        copy = values;
    }
    QString error;
    if (!replaceFile(path, QJsonDocument(snapshotOf(copy)).toJson(QJsonDocument::Indented), &error)) {
        qCCritical(lcCore) << "Failed creating bucket snapshot at" << path << error;
        emit q->snapshotWriteError(path);
        return;
    }
    emit q->snapshotSaved(path);
}

UnifiedStorage::UnifiedStorage(QObject* parent)
    : QObject(parent)
    , d(std::make_unique<UnifiedStoragePrivate>(this))
{}

// The private part is a child object: the unique pointer deletes it before QObject would.
UnifiedStorage::~UnifiedStorage()
{
    QMutexLocker locker(&d->pendingMutex);
    // The loop guards against spurious wake-ups; wait() releases pendingMutex so that finishing
    // tasks can decrement the count.
    while (d->pendingWrites > 0)
        d->writersDone.wait(&d->pendingMutex);
}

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

void UnifiedStorage::remove(const QRegExp& rx)
{
    QRegExp matcher(rx); // matching keeps state in the expression
    QWriteLocker locker(&d->lock);
    // erase() returns the next iterator, so the loop advances by hand only when nothing was
    // removed.
    for (auto it = d->values.begin(); it != d->values.end();) {
        if (matcher.indexIn(it.key()) > 0)
            it = d->values.erase(it);
        else
            ++it;
    }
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

void UnifiedStorage::saveSnapshot(const QString& path)
{
    {
        QMutexLocker locker(&d->pendingMutex);
        // The write is counted before the task is queued, so a destructor that runs before the
        // task starts still waits for it.
        ++d->pendingWrites;
    }
    // The task uses this and d, which stay alive because the destructor waits until every counted
    // task has finished.
    QThreadPool::globalInstance()->start([this, path] {
        d->writeSnapshot(path);
        QMutexLocker locker(&d->pendingMutex);
        // Only the last task to finish wakes the waiting destructor.
        if (--d->pendingWrites == 0)
            d->writersDone.wakeAll();
    });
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
    // With keepCurrent, the file's members are laid over a copy of the current map; without it,
    // the map ends up holding only the file's members.
    if (keepCurrent) {
        QReadLocker locker(&d->lock);
        fresh = d->values;
    }
    const QByteArray bytes = file.readAll();
    file.close();
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    // A parse error or a top level that is not an object returns before the map is touched.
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
        // The whole map is replaced in one write-locked step, so readers see either the old
        // content or the new content, never a mix.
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

void UnifiedStorage::fixOldKeynames()
{
    QWriteLocker locker(&d->lock);
    QHash<QString, QVariant> fixed;
    fixed.reserve(d->values.size());
    // Two passes are used: the first keeps keys without the mark, and the second adds marked keys
    // only where their stripped form is still free, so a key already in the new form wins whatever
    // the hash order. For example, "/quillon_mark/language" becomes "/language" unless "/language"
    // already exists.
    for (auto it = d->values.constBegin(); it != d->values.constEnd(); ++it) {
        if (!it.key().contains(oldKeyMark))
            fixed.insert(it.key(), it.value());
    }
    for (auto it = d->values.constBegin(); it != d->values.constEnd(); ++it) {
        if (!it.key().contains(oldKeyMark))
            continue;
        const QString key = QString(it.key()).remove(oldKeyMark);
        if (!fixed.contains(key))
            fixed.insert(key, it.value());
    }
    d->values = fixed;
}
