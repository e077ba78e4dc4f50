/*
 * Helpers that drive a Device or the "Orxlink" UnqliteStorage store synchronously. Each starts an
 * asynchronous step, then spins the event loop with QTest::qWaitFor or QSignalSpy::wait for up to
 * answerTimeoutMs until a callback or signal sets a flag. On timeout a warning is logged and a
 * default value returned.
 */
#include "devicefixtures.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QObject>
#include <QSignalSpy>
#include <QTest>
#include <QUuid>

#include "device/device.h"
#include "storage/unqlitestorage.h"

namespace {
// The device's worker thread and its stores' threads answer: generous for a loaded machine.
const int answerTimeoutMs = 30000;
} // namespace

// Counts this process's threads whose Linux name in /proc/self/task/<tid>/comm begins with
// "DeviceWorker"; 0 where /proc is absent.
int deviceWorkerThreads()
{
    int count = 0;
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(task + QStringLiteral("/comm")));
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().startsWith("DeviceWorker"))
            ++count;
    }
    return count;
}

bool startAndWait(Device& device)
{
    // The receiver ends the connection with this function, so a late initialized signal cannot
    // write to the gone flag.
    QObject receiver;
    bool ready = false;
    QObject::connect(&device, &Device::initialized, &receiver, [&ready]() { ready = true; });
    device.start();
    return QTest::qWaitFor([&ready]() { return ready; }, answerTimeoutMs);
}

QVariantMap readTree(const std::function<void(QObject*, AbstractDevice::MapCallback)>& read)
{
    QObject context;
    QVariantMap result;
    bool done = false;
    read(&context, [&](const QVariantMap& map) {
        result = map;
        done = true;
    });
    // On timeout the empty map is still returned, so no answer looks like an empty tree.
    if (!QTest::qWaitFor([&done]() { return done; }, answerTimeoutMs))
        qWarning("no answer");
    return result;
}

QVariant readValue(Device& device, const QString& path)
{
    QObject context;
    QVariant result;
    bool done = false;
    device.readValue(path, &context, [&](const QVariant& value) {
        result = value;
        done = true;
    });
    if (!QTest::qWaitFor([&done]() { return done; }, answerTimeoutMs))
        qWarning("no answer");
    return result;
}

QStringList listedDevices()
{
    UnqliteStorage store(QStringLiteral("Orxlink"));
    QSignalSpy ready(&store, &StorageProvider::initialized);
    store.start();
    // Queued from the store's thread: it comes inside the wait.
    if (!ready.wait(answerTimeoutMs))
        return {};
    QStringList uuids;
    for (const QJsonValue& uuid :
         QJsonDocument::fromJson(store.readBlocking("devices").toByteArray()).array())
        uuids.append(uuid.toString());
    return uuids;
}

bool seedListedDevices(int count)
{
    UnqliteStorage store(QStringLiteral("Orxlink"));
    QSignalSpy ready(&store, &StorageProvider::initialized);
    store.start();
    // Queued from the store's thread: it comes inside the wait.
    if (!ready.wait(answerTimeoutMs))
        return false;
    QJsonArray list;
    for (int i = 0; i < count; ++i)
        list.append(QUuid::createUuid().toString());
    const QByteArray bytes = QJsonDocument(list).toJson(QJsonDocument::Compact);
    store.write(QStringLiteral("devices"), bytes);
    // Success means the blocking read gives back exactly the bytes written.
    return store.readBlocking(QStringLiteral("devices")).toByteArray() == bytes;
}
