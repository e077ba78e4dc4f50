#include "signedincloud.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>

#include "cloud/cloudmanager.h"
#include "cloudstandin.h"
#include "storage/unqlitestorage.h"

struct SignedInCloud::Private
{
    std::unique_ptr<CloudStandIn> standIn;
    std::unique_ptr<UnqliteStorage> storage;
};

namespace {
// Counts stores opened by start() in this process, so each one gets a new name ("signedin1",
// "signedin2", ...) instead of reopening one an earlier start() wrote.
int storeNumber = 0;
// Opening a store and each write sync its file to disk: a busy disk can take long.
const int storeTimeoutMs = 60000;

// A missing "query" or "variables" gives an empty string or an empty map.
SignedInCloud::Operation operationOf(const QJsonObject& object)
{
    return {object.value("query").toString(), object.value("variables").toObject().toVariantMap()};
}
} // namespace

SignedInCloud::SignedInCloud()
    : d(std::make_unique<Private>())
{}

SignedInCloud::~SignedInCloud()
{
    d->storage.reset();
    d->standIn.reset();
}

bool SignedInCloud::start()
{
    d->standIn = std::make_unique<CloudStandIn>();
    if (!d->standIn->start())
        return false;
    qputenv("ORXAUTH", d->standIn->tokenUrl().toUtf8());
    qputenv("ORXREST", d->standIn->restUrl().toUtf8());
    qputenv("ORXGRAPHQL", d->standIn->lookupUrl().toUtf8());
    d->storage = std::make_unique<UnqliteStorage>(QStringLiteral("signedin%1").arg(++storeNumber));
    QSignalSpy started(d->storage.get(), &StorageProvider::initialized);
    d->storage->start();
    // Opening is asynchronous: the spy waits for initialized, and a store that does not report it
    // within storeTimeoutMs makes start() fail.
    if (!started.wait(storeTimeoutMs))
        return false;
    // The organisation is set before tokens are issued, so the tokens carry org().
    d->standIn->setRorg(org());
    // Only the refresh token, the second of the issued pair, goes into the store.
    return storeRefreshToken(d->storage.get(), d->standIn->issueTokens().second.toUtf8());
}

bool SignedInCloud::storeRefreshToken(StorageProvider* store, const QByteArray& token)
{
    QObject context;
    bool stored = false;
    store->write(QStringLiteral("refresh_token"), token);
    // Requests run in order: the read answers once the write is done.
    store->read(QStringLiteral("refresh_token"), &context,
                [&stored, token](const QVariant& value) { stored = value.toByteArray() == token; });
    // Spins the event loop until the read-back equals token; a different value leaves stored
    // false, and the call fails after the timeout.
    return QTest::qWaitFor([&stored]() { return stored; }, storeTimeoutMs);
}

bool SignedInCloud::seedRefreshToken(const QString& storeName, const QByteArray& token)
{
    // The store lives only for this call: it is opened and waited for as in start(), and the write
    // is confirmed before the store closes.
    UnqliteStorage store(storeName);
    QSignalSpy ready(&store, &StorageProvider::initialized);
    store.start();
    return ready.wait(storeTimeoutMs) && storeRefreshToken(&store, token);
}

QString SignedInCloud::org()
{
    return QStringLiteral("org-1");
}

CloudStandIn* SignedInCloud::standIn() const
{
    return d->standIn.get();
}

StorageProvider* SignedInCloud::storage() const
{
    return d->storage.get();
}

bool SignedInCloud::startAndConnect(CloudManager* manager, int timeoutMs)
{
    // Short reconnection delays and a 100 ms probe delay let a test see reconnects quickly.
    manager->setBackoffTable({50, 100, 150, 200});
    manager->setProbeDelay(100);
    manager->start();
    return waitConnected(manager, true, timeoutMs);
}

bool SignedInCloud::waitConnected(CloudManager* manager, bool connected, int timeoutMs)
{
    // Polls isConnected(); with connected false it waits for a disconnect instead.
    return QTest::qWaitFor([manager, connected]() { return manager->isConnected() == connected; }, timeoutMs);
}

QList<SignedInCloud::Operation> SignedInCloud::operations(const QString& key) const
{
    QList<Operation> result;
    for (const auto& request : d->standIn->requests(CloudStandIn::GraphQL)) {
        const QJsonObject body = QJsonDocument::fromJson(request.body).object();
        if (key.isEmpty() || CloudStandIn::operationKey(body.value("query").toString()) == key)
            result.append(operationOf(body));
    }
    return result;
}

QList<SignedInCloud::Operation> SignedInCloud::subscriptions(const QString& key) const
{
    QList<Operation> result;
    for (const QJsonObject& message : d->standIn->realtimeMessages(true)) {
        // Only start messages carry a subscription; every other type is skipped.
        if (message.value("type").toString() != QLatin1String("start"))
            continue;
        // The payload's data is itself JSON text holding query and variables, so it is parsed a
        // second time.
        const QByteArray data = message.value("payload").toObject().value("data").toString().toUtf8();
        const QJsonObject operation = QJsonDocument::fromJson(data).object();
        if (key.isEmpty() || CloudStandIn::operationKey(operation.value("query").toString()) == key)
            result.append(operationOf(operation));
    }
    return result;
}
