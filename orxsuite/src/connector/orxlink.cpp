/*
 * Runs the connector as an HTTP server application whose private part, once storage reports it is
 * initialized, builds the cloud manager, the device registry, the connection manager and the
 * discovery manager, then wires their signals together. Discovery answers become devices: an
 * existing device is found by serial number, or a new one is created within a device limit and a
 * deadline. Devices are registered in the cloud or linked to their cloud id, and cloud events
 * (collect, configuration, written segments, transactions, deletions, organisation change) reach
 * the matching device through findCloudDevice. The notifier sends login, state and sign-out
 * requests over a local socket and is told of every cloud state change. The HTTP handler serves
 * device values with password fields masked.
 */
#include "orxlink.h"
#include "orxlink_p.h"

#include <utility>

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>

#include "connector/deviceconnectormodbus.h"
#include "device/abstractdeviceconnector.h"
#include "device/device.h"
#include "device/deviceconnectionmanager.h"
#include "device/devicedataschema.h"
#include "device/devicekeys.h"
#include "device/devicemanager.h"
#include "device/devicestate.h"
#include "device/mappinghelper.h"
#include "deviceregistrator.h"
#include "enets/deviceconnectorenets.h"
#include "enets/devicecreator.h"
#include "enets/enetsmanager.h"
#include "enets/enetsprotocol.h"
#include "helpers/contextcallback.h"
#include "helpers/logredaction.h"
#include "helpers/systemhelper.h"
#include "http/qhttprequest.h"
#include "http/qhttpresponse.h"
#include "legacycloudmanager.h"
#include "localsocket/cloudmessages.h"
#include "localsocket/localserver.h"
#include "platform/platform.h"
#include "storage/storageprovider.h"
#include "virtualdevice.h"

Q_LOGGING_CATEGORY(lcOrxlink, "orxlink")

namespace {
// Used when ORXCOLLECTTIMEOUT is unset or rejected: 540000 ms is nine minutes between collects.
const int defaultCollectTimeoutMs = 540000;
const int httpPort = 25565;
// Timeout in ms handed to every LocalServer::write to the notifier.
const int notifierTimeoutMs = 1000;
const QString applicationName = QStringLiteral("Orxlink");
const QString applicationVersion = QStringLiteral("0.0.0.2320");

// Sends only a status and no body; ending the response means nothing more can be written to it.
void answerEmpty(QHttpResponse* response, int status)
{
    response->setStatusCode(status);
    response->end();
}

// The status is always 200; nested maps and lists in the QVariantMap are converted by
// QJsonObject::fromVariantMap.
void answerJson(QHttpResponse* response, const QVariantMap& map)
{
    response->addHeader("content-type", "application/json");
    response->setStatusCode(200);
    response->write(QJsonDocument(QJsonObject::fromVariantMap(map)).toJson(QJsonDocument::Indented));
    response->end();
}

// Case-insensitive substring match, so "wifiPassword" and "PASSWORD_2" both count, and so does any
// key merely containing the word.
bool namesPassword(const QString& key)
{
    return key.contains(QLatin1String("password"), Qt::CaseInsensitive);
}
} // namespace

OrxlinkPrivate::OrxlinkPrivate(Orxlink* q)
    : HttpServerApplicationPrivate(q)
    , collectTimeout(defaultCollectTimeoutMs)
    , cloudStateUrl(QStringLiteral("%1/cloud/state").arg(QLatin1String(CloudMessages::baseUrl)))
    , requestTokenUrl(QStringLiteral("%1/cloud/request_token").arg(QLatin1String(CloudMessages::baseUrl)))
    , notifierServerName(QStringLiteral("Orxbell"))
{
    // The environment is read once, at construction; the rejected flag is kept so that init() can
    // log the warning.
    collectTimeout =
        collectTimeoutFromText(qEnvironmentVariable("ORXCOLLECTTIMEOUT"),
                               qEnvironmentVariableIsSet("ORXCOLLECTTIMEOUT"), &collectTimeoutRejected);
}

OrxlinkPrivate::~OrxlinkPrivate()
{
    releaseManagers();
}

// Example: unset gives 540000 with rejected false; "60000" gives 60000 with rejected false; "abc",
// "0" or "-5" give 540000 with rejected true. The rejected pointer may be null.
int OrxlinkPrivate::collectTimeoutFromText(const QString& text, bool isSet, bool* rejected)
{
    if (rejected)
        *rejected = false;
    if (!isSet)
        return defaultCollectTimeoutMs;
    bool ok = false;
    const int value = text.toInt(&ok, 10);
    // 0 or less would collect and write to the cloud without pause.
    if (!ok || value <= 0) {
        if (rejected)
            *rejected = true;
        return defaultCollectTimeoutMs;
    }
    return value;
}

void OrxlinkPrivate::init()
{
    qCDebug(lcOrxlink) << Q_FUNC_INFO << " initializing ... ";
    QThread::currentThread()->setObjectName(QStringLiteral("MainThread"));
    if (collectTimeoutRejected)
        qCWarning(lcOrxlink).noquote()
            << QStringLiteral("ORXCOLLECTTIMEOUT is not a positive number of milliseconds, using %1.")
                   .arg(defaultCollectTimeoutMs);
    // A second call finds the store already made and does not create another one or connect
    // createManagers twice.
    if (storage)
        return;
    storage = StorageProvider::create(0, applicationName, this);
    if (!storage)
        qBadAlloc();
    // Queued: createManagers runs from the event loop after the store has finished emitting
    // initialized, not from inside that emission.
    connect(storage, &StorageProvider::initialized, this, &OrxlinkPrivate::createManagers,
            Qt::QueuedConnection);
    // Started only after the connection exists, so the initialized signal cannot be missed.
    storage->start();
}

void OrxlinkPrivate::createManagers()
{
    // Guards against a repeated initialized signal creating a second set of managers.
    if (cloudManager)
        return;
    Q_Q(Orxlink);
    cloudManager = new LegacyCloudManager(
        this, QStringLiteral("%1:%2").arg(applicationName, applicationVersion), storage, collectTimeout);
    auto* registry = new DeviceManager(this, storage);
    // Kept in an atomic pointer because the HTTP handler reads it from another thread through
    // deviceManager.load().
    deviceManager.store(registry);
    connectionManager = new DeviceConnectionManager(this);
    enetsManager = new EnetsManager(this);

    LocalServer* localServer = q->localServer();
    // The handle is kept so releaseManagers can cut this handler before the managers it uses are
    // deleted; being a direct connection, it runs in whatever thread the local server emits from.
    localServerConnection = connect(
        localServer, &LocalServer::received, localServer,
        [this](const QByteArray& data, uint senderUid) { handleLocalSocketData(data, senderUid); },
        Qt::DirectConnection);
    connectNotifierEvents();
    connect(
        registry, &DeviceManager::initialized, registry, [this] { startDiscoveryAndCloud(); },
        Qt::DirectConnection);
    connectDeviceEvents();

    // Started last, so DeviceManager::initialized, which triggers startDiscoveryAndCloud, arrives
    // only after every connection above is in place.
    registry->start();
}

void OrxlinkPrivate::connectNotifierEvents()
{
    // Asks the notifier for a refresh token as soon as the cloud manager has initialized.
    connect(
        cloudManager, &CloudManager::initalized, cloudManager, [this] { requestRefreshToken(); },
        Qt::DirectConnection);
    connect(
        cloudManager, &CloudManager::connectionChanged, cloudManager, [this] { reportCloudState(); },
        Qt::DirectConnection);
    connect(cloudManager, &CloudManager::authenticationStateChanged, this, [this](bool state) {
        // A successful authentication clears the flag, so a later refusal asks the notifier again.
        if (state)
            tokenRequestedSinceLoss = false;
        reportCloudState();
    });
    connect(cloudManager, &CloudManager::authorizing, this, [this] { reportCloudState(); });
    connect(cloudManager, &CloudManager::authorizationError, this, [this] { reportCloudState(); });
    // Only the notifier can sign in again: asked once per loss, not at every retry of the refresh.
    connect(cloudManager, &CloudManager::refreshRefused, this, [this] {
        if (tokenRequestedSinceLoss)
            return;
        tokenRequestedSinceLoss = true;
        qCInfo(lcOrxlink) << "the cloud refused the refresh token, asking the notifier for a new one";
        requestRefreshToken();
    });
}

void OrxlinkPrivate::startDiscoveryAndCloud()
{
    // An environment value that is not a number turns into 0, because toInt is given no ok flag;
    // the defaults are 30 and 20.
    const int max =
        qEnvironmentVariable("ORXENETSDETECTIONINTERVALMAX", QStringLiteral("30")).toInt(nullptr, 10);
    const int min =
        qEnvironmentVariable("ORXENETSDETECTIONINTERVALMIN", QStringLiteral("20")).toInt(nullptr, 10);
    qCDebug(lcOrxlink) << "known devices loaded, starting discovery" << min << max
                       << "and the cloud connection";
    // The order matters: detection starts, then the cloud connection, then the notifier gets the
    // current state, and only then is the own device set up.
    enetsManager->startDetection(min, max);
    cloudManager->start();
    reportCloudState();
    virtualDevice->initVirtualDevice();
}

void OrxlinkPrivate::releaseManagers()
{
    // The HTTP thread has ended: nothing reads the registry any more.
    DeviceManager* registry = deviceManager.exchange(nullptr);
    // Only the entries are dropped here; the destroyed handlers that run later find no entry and
    // remove nothing.
    registrators.clear();
    // No handler runs on a manager that is going.
    disconnect(localServerConnection);
    if (cloudManager)
        cloudManager->disconnect();
    if (registry)
        registry->disconnect();
    // The own device in the making goes with it.
    delete virtualDevice;
    virtualDevice = nullptr;
    // Connectors hold their devices, devices hold the registrators that use the cloud manager,
    // and everything uses the store.
    delete connectionManager;
    connectionManager = nullptr;
    delete enetsManager;
    enetsManager = nullptr;
    // Devices in the making go with their creators; devices the cloud deleted are kept until
    // their last answers are out (no longer in the registry).
    qDeleteAll(findChildren<DeviceCreator*>(QString(), Qt::FindDirectChildrenOnly));
    qDeleteAll(findChildren<Device*>(QString(), Qt::FindDirectChildrenOnly));
    delete registry;
    delete cloudManager;
    cloudManager = nullptr;
    delete storage;
    storage = nullptr;
}

// Runs on aboutToQuit and stops only the HTTP server through the base class; Orxlink::stop would
// also call quit again.
void OrxlinkPrivate::deinit()
{
    qCDebug(lcOrxlink) << Q_FUNC_INFO << " deinitializing ... ";
    Q_Q(Orxlink);
    q->HttpServerApplication::stop();
}

// Example: "x/cloud/login?refresh_token=abc" gives Login with token "abc", and only the first
// value is used when the token appears more than once. A login with no token, an unknown path or
// an invalid URL gives None. The paths are tested in the order login, state, sign-out.
OrxlinkPrivate::NotifierRequest OrxlinkPrivate::parseNotifierMessage(const QByteArray& data)
{
    NotifierRequest request;
    const QUrl url(QString::fromUtf8(data), QUrl::TolerantMode);
    if (!url.isValid())
        return request;
    const QString path = url.path(QUrl::FullyDecoded);
    if (path.contains(QLatin1String("/cloud/login"))) {
        if (url.hasQuery()) {
            const QStringList tokens = QUrlQuery(url).allQueryItemValues(QStringLiteral("refresh_token"));
            if (!tokens.isEmpty()) {
                request.kind = NotifierRequest::Login;
                request.refreshToken = tokens.first();
            }
        }
    } else if (path.contains(QLatin1String("/cloud/state"))) {
        request.kind = NotifierRequest::State;
    } else if (path.contains(QLatin1String("cloud/signout"))) {
        request.kind = NotifierRequest::SignOut;
    }
    return request;
}

void OrxlinkPrivate::handleLocalSocketData(const QByteArray& data, uint senderUid)
{
    // Requests that arrive before createManagers, or after releaseManagers, are dropped.
    if (!cloudManager)
        return;
    const NotifierRequest request = parseNotifierMessage(data);
    switch (request.kind) {
    case NotifierRequest::None:
        return;
    case NotifierRequest::Login:
        // Only the length of the token is logged, never the token itself.
        qCInfo(lcOrxlink).noquote() << QStringLiteral(
                                           "login from user %1 with a refresh token of %2 characters")
                                           .arg(senderUid)
                                           .arg(request.refreshToken.size());
        // The session stands on this token already: a new grant would only restart it.
        if (cloudManager->isAuth() && cloudManager->refreshToken() == request.refreshToken) {
            qCInfo(lcOrxlink) << "login with the refresh token already held, nothing to do";
            return;
        }
        cloudManager->requestToken(request.refreshToken);
        return;
    case NotifierRequest::State:
        reportCloudState();
        return;
    case NotifierRequest::SignOut:
        qCInfo(lcOrxlink).noquote() << QStringLiteral("sign-out from user %1").arg(senderUid);
        cloudManager->signOut();
        return;
    }
}

// Example: isAuth true and isConnected false give the URL with query
// response={"Orxlink":{"isAuth":true,"isConnected":false}}, percent-encoded through FullyEncoded.
QByteArray OrxlinkPrivate::cloudStateMessage(const QString& cloudStateUrl, bool isAuth, bool isConnected)
{
    QUrl url(cloudStateUrl, QUrl::TolerantMode);
    const QJsonObject state{{QStringLiteral("isAuth"), isAuth}, {QStringLiteral("isConnected"), isConnected}};
    const QJsonObject response{{applicationName, state}};
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("response"),
                       QString::fromUtf8(QJsonDocument(response).toJson(QJsonDocument::Compact)));
    url.setQuery(query);
    return url.toString(QUrl::FullyEncoded).toUtf8();
}

void OrxlinkPrivate::reportCloudState()
{
    // Without a cloud manager, both values are reported as false.
    const bool isAuth = cloudManager && cloudManager->isAuth();
    const bool isConnected = cloudManager && cloudManager->isConnected();
    LocalServer::write(notifierServerName, cloudStateMessage(cloudStateUrl, isAuth, isConnected),
                       notifierTimeoutMs);
}

void OrxlinkPrivate::requestRefreshToken()
{
    // The request is only the URL itself; the notifier is expected to answer with a login message
    // on the local socket.
    const QUrl url(requestTokenUrl, QUrl::TolerantMode);
    LocalServer::write(notifierServerName, url.toString(QUrl::FullyEncoded).toUtf8(), notifierTimeoutMs);
}

// Recursion passes secret down, so once a key names a password, every leaf beneath it is masked
// while maps and lists keep their shape. Example: {"wifi":{"password":"x","ssid":"y"}} masks only
// "x"; {"passwords":["a",null]} gives [mask, null]. List items have no keys of their own, so they
// only inherit secret.
QVariant OrxlinkPrivate::maskPasswords(const QVariant& value, bool secret)
{
    switch (value.userType()) {
    case QMetaType::QVariantMap: {
        QVariantMap map = value.toMap();
        for (auto it = map.begin(); it != map.end(); ++it)
            it.value() = maskPasswords(it.value(), secret || namesPassword(it.key()));
        return map;
    }
    case QMetaType::QVariantList: {
        QVariantList list = value.toList();
        for (QVariant& item : list)
            item = maskPasswords(item, secret);
        return list;
    }
    default:
        // Nothing to hide in a null: it stays null.
        if (!secret || !value.isValid() || value.isNull() || value.userType() == QMetaType::Nullptr)
            return value;
        return LogRedaction::mask();
    }
}

void OrxlinkPrivate::handleHttpRequest(QHttpRequest* request, QHttpResponse* response)
{
    // Runs on the HTTP thread. The pointer may be null before createManagers or after
    // releaseManagers, and answerHttpRequest then answers 404.
    answerHttpRequest(deviceManager.load(), request, response);
}

void OrxlinkPrivate::answerHttpRequest(DeviceManager* registry, QHttpRequest* request,
                                       QHttpResponse* response)
{
    response->addHeader("Cache-Control", "no-cache");
    const QUrlQuery query(request->url());
    qCDebug(lcOrxlink) << " receive http response " << request->url();

    // A loglevel request changes the process-wide filter rules and needs no cloud id; it answers
    // 200 with no body.
    if (query.hasQueryItem(QStringLiteral("loglevel"))) {
        const QString rules = query.queryItemValue(QStringLiteral("loglevel"));
        qCWarning(lcOrxlink) << "Requested loglevel:" << rules;
        QLoggingCategory::setFilterRules(rules);
        answerEmpty(response, 200);
        return;
    }
    if (!query.hasQueryItem(QStringLiteral("cloudid")) || !registry) {
        answerEmpty(response, 404);
        return;
    }
    const QString cloudId = query.queryItemValue(QStringLiteral("cloudid"));
    // With a value item, only that one path is read and answered as {path: text}; without it, the
    // whole tree is returned.
    const bool onePath = query.hasQueryItem(QStringLiteral("value"));
    const QString path = query.queryItemValue(QStringLiteral("value"));
    // The request is the context of the answers: they are dropped once the client has gone. The
    // registry reads the device itself; only its values come here, as it may be freed any time.
    registry->readByCloudId(
        cloudId, onePath ? DeviceManager::ValueRead::OneValue : DeviceManager::ValueRead::WholeTree, path,
        request,
        [response, onePath, path](bool found, const QVariant& value) {
            if (!found) {
                answerEmpty(response, 404);
                return;
            }
            if (onePath) {
                QString text = value.toString();
                // Only the path name decides masking for a single value; an empty text stays
                // empty.
                if (namesPassword(path) && !text.isEmpty())
                    text = LogRedaction::mask();
                answerJson(response, {{path, text}});
                return;
            }
            answerJson(response, maskPasswords(value.toMap()).toMap());
        },
        [response]() { answerEmpty(response, 503); });
}

Orxlink::Orxlink(int& argc, char** argv)
    : HttpServerApplication(*new OrxlinkPrivate(this), new QCoreApplication(argc, argv), applicationName,
                            httpPort, nullptr)
    , m_core(static_cast<QCoreApplication*>(coreApplication()))
{
    // The base gets a new QCoreApplication and the HTTP port; m_core is that same application,
    // cast to its type.
    setVersion(applicationVersion);
    Q_D(Orxlink);
    // Also a QObject child; the base deletes it once, which takes it out of the children.
    d->setParent(this);
    setRequestHandler(
        [d](QHttpRequest* request, QHttpResponse* response) { d->handleHttpRequest(request, response); });
}

Orxlink::~Orxlink()
{
    // The HTTP server and event loop are stopped first, so no request handler runs while the
    // managers go.
    stop();
    // The managers, stores and their threads go while the core application still exists.
    Q_D(Orxlink);
    d->releaseManagers();
}

void Orxlink::start()
{
    HttpServerApplication::start();
    Q_D(Orxlink);
    // Every Modbus device holds a socket and its stores hold files.
    quint64 soft = 0;
    quint64 raised = 0;
    // Reports one of three outcomes: the soft limit could not be raised, it was raised to the hard
    // limit, or it already equalled the hard limit.
    if (!Platform::raiseOpenFileLimit(&soft, &raised))
        qCWarning(lcOrxlink).noquote()
            << QStringLiteral("open file limit: soft limit %1 cannot be raised to the hard limit").arg(soft);
    else if (raised != soft)
        qCInfo(lcOrxlink).noquote() << QStringLiteral(
                                           "open file limit: soft limit %1 raised to the hard limit %2")
                                           .arg(soft)
                                           .arg(raised);
    else
        qCDebug(lcOrxlink).noquote()
            << QStringLiteral("open file limit: soft limit %1 is the hard limit").arg(soft);
#ifdef ORX_HEAP_GLIBC
    // Bursts of work (every device's reads at once, a slow disk) leave freed memory in the heap's
    // arenas, where it stays resident: it goes back to the system once a minute.
    auto* heapRelease = new QTimer(d);
    // Parented to d, so the timer stops and is deleted together with the private object.
    connect(heapRelease, &QTimer::timeout, d, [] { Platform::releaseFreeHeap(); });
    heapRelease->start(Platform::heapReleaseIntervalMs);
#endif
    // init() runs after the base start, so storage and the managers are created with the HTTP
    // server and local server already running.
    d->init();
    connect(this, &OrxApplication::aboutToQuit, d, &OrxlinkPrivate::deinit);
}

void Orxlink::stop()
{
    // Stops the server, then asks the core application's event loop to return from exec.
    HttpServerApplication::stop();
    QCoreApplication::quit();
}

// Device and cloud events.

namespace {
bool hasCloudId(const QVariant& cloudId)
{
    // An invalid variant or an empty text means the device has no cloud id yet; any other value, a
    // number included, counts as present.
    return cloudId.isValid() && !cloudId.toString().isEmpty();
}

// {"deviceData": {"children": {segment: {"config": {"updateTime": time}}}}}
QVariantMap segmentUpdateTime(const QString& segment, qint64 time)
{
    // Example: segment "info" with time 0 gives
    // {"deviceData":{"children":{"info":{"config":{"updateTime":0}}}}}, ready to be merged into a
    // config write.
    const QVariantMap node{{TreeKeyText::Config, QVariantMap{{TreeKeyText::UpdateTime, time}}}};
    return {{TreeKeyText::DeviceData, QVariantMap{{TreeKeyText::Children, QVariantMap{{segment, node}}}}}};
}
} // namespace

bool OrxlinkPrivate::isUsableDiscoveryAnswer(const EnetsInformation& info)
{
    // Fields made only of whitespace count as empty, and the serial is compared to SerialNotSet
    // without regard to case. pendingSerials and the lookups elsewhere still use the untrimmed
    // info.sn.
    const QString sn = info.sn.trimmed();
    return !info.ref.trimmed().isEmpty() && !sn.isEmpty() &&
           sn.compare(DevicePropertyText::SerialNotSet, Qt::CaseInsensitive) != 0 &&
           !info.name.trimmed().isEmpty();
}

QString OrxlinkPrivate::transactionId(const QVariantMap& tree)
{
    // Empty whenever the map has no deviceData.transaction.id.
    return MappingHelper::getMap(tree, QStringList{TreeKeyText::DeviceData, TreeKeyText::Transaction})
        .value(TreeKeyText::Id)
        .toString();
}

OrxlinkPrivate::TransactionDecision OrxlinkPrivate::decideTransaction(const QVariantMap& stored,
                                                                      const QVariantMap& data,
                                                                      const QStringList& pending)
{
    // The checks run in a fixed order: empty new id, then pending, then nothing stored, then same
    // id, then replace. Example: stored "t1" and new "t2" give Replace; stored "t1" and new "t1"
    // give IgnoreSame; a new id listed in pending is ignored before the stored one is even
    // compared.
    TransactionDecision decision;
    decision.storedId = transactionId(stored);
    decision.newId = transactionId(data);
    if (decision.newId.isEmpty()) {
        decision.action = TransactionAction::IgnoreEmptyId;
    } else if (pending.contains(decision.newId)) {
        decision.action = TransactionAction::IgnorePending;
    } else if (decision.storedId.isEmpty()) {
        decision.action = TransactionAction::Write;
        decision.write = data;
    } else if (decision.storedId == decision.newId) {
        decision.action = TransactionAction::IgnoreSame;
    } else {
        decision.action = TransactionAction::Replace;
        // Explicit nulls, not missing keys, so the merge overwrites the old transaction's state,
        // value and id wherever a transaction node occurs, and data then fills in the new ones.
        const QVariant null = QVariant::fromValue(nullptr);
        const QVariantMap reset = MappingHelper::setAllMatching(
            stored, TreeKeyText::Transaction,
            {{TreeKeyText::State, null}, {TreeKeyText::Value, null}, {TreeKeyText::Id, null}}, {});
        decision.write = MappingHelper::mergeMaps(reset, data);
    }
    return decision;
}

QString OrxlinkPrivate::cloudTransactionState(const QString& state)
{
    if (state == TransactionStateText::Failed)
        return QStringLiteral("SEND_TO_DEVICE_ERROR");
    if (state == TransactionStateText::Success)
        return QStringLiteral("SEND_TO_DEVICE_OK");
    if (state == TransactionStateText::Confirmed)
        return QStringLiteral("CONFIRM_SUCCESS");
    if (state == TransactionStateText::ConfirmationFailed)
        return QStringLiteral("CONFIRM_ERROR");
    // Any other state, for example one still in progress, gives an empty text, which
    // reportTransactionState takes as nothing to report.
    return {};
}

void OrxlinkPrivate::connectDeviceEvents()
{
    // The own device is made here, from the registry and the discovery manager, before any device
    // event is connected.
    virtualDevice = new VirtualDevice(deviceManager.load(), enetsManager, logger, this);
    connect(enetsManager, &EnetsManager::discoveredInformationChanged, this,
            &OrxlinkPrivate::handleDiscoveredInformation);
    connect(deviceManager.load(), &DeviceManager::deviceAdded, this, &OrxlinkPrivate::deviceInit);
    connect(deviceManager.load(), &DeviceManager::deviceRemoved, this, &OrxlinkPrivate::releaseDevice);
    connect(
        cloudManager, &LegacyCloudManager::deleteDevice, cloudManager,
        [this](const QString& cloudId) { removeCloudDevice(cloudId); }, Qt::DirectConnection);
    connect(
        cloudManager, &LegacyCloudManager::collect, cloudManager,
        [this]() {
            // Collects only while connected; a collect signal that comes while offline is dropped
            // rather than queued.
            if (cloudManager->isConnected())
                deviceManager.load()->collect(
                    this, [this](const CollectResult& result) { handleCollectResult(result); });
        },
        Qt::DirectConnection);
    connect(
        cloudManager, &CloudManager::establishedConnection, cloudManager,
        [this](bool orgChanged) { resyncDevices(orgChanged); }, Qt::DirectConnection);
    connect(
        cloudManager, &CloudManager::initalized, cloudManager,
        [this]() {
            // After a cloud (re)initialization, every device with a cloud id gets its
            // configuration subscription again.
            deviceManager.load()->forEachDevices(
                this, [this](Device* device) { watchConfigurationChanges(device); });
        },
        Qt::DirectConnection);
    connect(
        cloudManager, &LegacyCloudManager::configChanged, cloudManager,
        [this](const QString& cloudId, const QVariantMap& config) { applyCloudConfig(cloudId, config); },
        Qt::DirectConnection);
    connect(
        cloudManager, &LegacyCloudManager::written, cloudManager,
        [this](const QString& cloudId, const QString& segment, qlonglong time) {
            storeSegmentUpdateTime(cloudId, segment, time);
        },
        Qt::DirectConnection);
    connect(
        cloudManager, &LegacyCloudManager::newTransaction, cloudManager,
        [this](const QString& cloudId, const QVariantMap& data) { applyTransaction(cloudId, data); },
        Qt::DirectConnection);
}

void OrxlinkPrivate::handleDiscoveredInformation(const EnetsInformation& info)
{
    // A serial already in pendingSerials is dropped here; endPendingSerial replays whatever
    // discovery holds for it once the current handling ends.
    if (!isUsableDiscoveryAnswer(info) || pendingSerials.contains(info.sn)) {
        qCInfo(lcOrxlink) << "ignore enets message";
        return;
    }
    if (!deviceManager)
        return;
    pendingSerials.append(info.sn);
    // A search that a silent device ended at its deadline decides nothing: no device is made.
    const auto timedOut = [this, sn = info.sn]() {
        endPendingSerial(sn, EnetsInformation());
    };
    deviceManager.load()->getBySn(
        info.sn, this,
        [this, info](Device* device) {
            if (!device) {
                createDiscoveredDevice(info);
                return;
            }
            // The serial stays pending until updateDevice has finished, so a newer answer for the
            // same device waits behind it.
            DeviceCreator::updateDevice(device, info, [this, info]() { endPendingSerial(info.sn, info); });
            if (!device->state()->isDiscovered())
                device->state()->setDiscovered(true);
        },
        timedOut);
}

void OrxlinkPrivate::createDiscoveredDevice(const EnetsInformation& info)
{
    deviceManager.load()->devicesCount(this, [this, info](int count) {
        // Devices still being created count against the limit. Example: 3 devices, 2 underway and
        // a limit of 5 mean no new device is created. The warning is logged at most once every
        // 60000 ms.
        if (count + creationsUnderway >= maxDiscoveredDevices) {
            if (deviceLimitWarned.due(60000)) {
                qCWarning(lcOrxlink).noquote()
                    << QStringLiteral("Not creating the device with serial number %1: the connector holds "
                                      "the most devices it takes (%2)")
                           .arg(EnetsProtocol::printable(info.sn))
                           .arg(maxDiscoveredDevices);
            }
            endPendingSerial(info.sn, info);
            return;
        }
        ++creationsUnderway;
        auto* creator = new DeviceCreator(this);
        // Whichever comes first, the device or the deadline, ends the creation.
        auto ended = std::make_shared<bool>(false);
        connect(creator, &DeviceCreator::created, this,
                [this, creator, info, ended](Device* created, const QString& sn) {
                    if (*ended)
                        return;
                    *ended = true;
                    deviceManager.load()->addDevice(created);
                    // Counted as underway until the registry's count holds it.
                    deviceManager.load()->devicesCount(this, [this](int) { --creationsUnderway; });
                    creator->deleteLater();
                    endPendingSerial(sn, info);
                });
        // The timer has the creator as its context, so deleting the creator after success also
        // drops a deadline that has not run yet.
        QTimer::singleShot(creationDeadlineMs, creator, [this, creator, info, ended]() {
            if (*ended)
                return;
            *ended = true;
            --creationsUnderway;
            qCWarning(lcOrxlink).noquote()
                << QStringLiteral("Creating the device with serial number %1 did not complete within %2 ms")
                       .arg(EnetsProtocol::printable(info.sn))
                       .arg(creationDeadlineMs);
            creator->deleteLater();
            endPendingSerial(info.sn, EnetsInformation());
        });
        creator->create(info);
    });
}

void OrxlinkPrivate::endPendingSerial(const QString& sn, const EnetsInformation& handled)
{
    // Removed first, so the replay below is not turned away as still pending.
    pendingSerials.removeAll(sn);
    if (!enetsManager)
        return;
    // Answers that came while the serial number was pending were dropped; discovery reports only
    // changes, so what it holds now is applied if it is not what was handled.
    const std::optional<EnetsInformation> current = enetsManager->information(sn);
    // Example: handled information with name "A" while discovery now holds name "B" means "B" is
    // handled at once; equal information ends the chain.
    if (current && *current != handled)
        handleDiscoveredInformation(*current);
}

void OrxlinkPrivate::deviceInit(Device* device)
{
    if (!device)
        return;
    // Every callback captures a QPointer, because the device may be deleted before an asynchronous
    // answer arrives.
    const QPointer<Device> guarded(device);
    device->observeTransaction(
        TreeKeyText::DeviceData,
        [this, guarded](const QVariantMap& tree) {
            if (guarded)
                updateTransactionState(guarded, tree);
        },
        this);
    // Registration is checked before the connector is set up; both run independently.
    checkRegistration(device);
    connectionManager->connect(device,
                               [this](AbstractDeviceConnector* connector) { wireConnector(connector); });
}

void OrxlinkPrivate::checkRegistration(Device* device)
{
    const QPointer<Device> guarded(device);
    device->readDeviceConfig(this, [this, guarded](const QVariant& cloudId) {
        if (!guarded)
            return;
        // A device without a cloud id is registered; one with a cloud id is mapped, gets its flush
        // and meta wiring, and has its configuration fetched.
        if (!hasCloudId(cloudId)) {
            registerDevice(guarded);
            return;
        }
        cloudDevices.insert(cloudId.toString(), guarded);
        setupDeviceConnection(guarded);
        cloudManager->getConfig(cloudId.toString());
    });
}

void OrxlinkPrivate::registerDevice(Device* device)
{
    if (!device || !cloudManager)
        return;
    // One registrator per device is reused, so repeated calls, such as from resync or an
    // unregistered collect result, do not start parallel registrations.
    auto entry = registrators.find(device);
    if (entry == registrators.end()) {
        auto* registrator = new DeviceRegistrator(cloudManager, device);
        entry = registrators.insert(device, registrator);
        const QPointer<Device> guarded(device);
        connect(
            registrator, &DeviceRegistrator::finished, registrator,
            [this, guarded, registrator](Device* dev, bool state) {
                if (state && guarded) {
                    qCDebug(lcOrxlink) << "device is registered " << (dev ? dev->uuid() : QUuid());
                    setupDeviceConnection(guarded);
                    watchConfigurationChanges(guarded);
                }
                // Removes the entry only if it still belongs to this registrator; one created
                // after a resync keeps its entry.
                if (registrators.value(guarded.data()) == registrator)
                    registrators.remove(guarded.data());
            },
            Qt::DirectConnection);
        // The registrator goes with its device: its entry must not outlive it.
        connect(registrator, &QObject::destroyed, this, [this, device, registrator]() {
            if (registrators.value(device) == registrator)
                registrators.remove(device);
        });
    }
    // Offline, nothing is started here; resyncDevices calls this again once the connection is
    // established.
    if (cloudManager->isConnected())
        entry.value()->registerThing();
    else
        qCDebug(lcOrxlink) << "device manager is not connected so the registration will be started if the "
                              "connection is established";
}

void OrxlinkPrivate::setupDeviceConnection(Device* device)
{
    qCDebug(lcOrxlink) << "setup device connection id " << device->uuid();
    // UniqueConnection yields an invalid handle when flush is already connected, which makes this
    // a once-per-device guard, so the meta observer below is never added twice.
    const QMetaObject::Connection flush = connect(device, &AbstractDevice::flush, cloudManager,
                                                  &LegacyCloudManager::forceCollect, Qt::UniqueConnection);
    if (!flush) {
        qCDebug(lcOrxlink)
            << "device flush already connected to the cloudmanager, this happen at user changes "
            << device->uuid();
        return;
    }
    const QPointer<Device> guarded(device);
    // The cloud id is read again for each meta, so metas sent before registration is complete are
    // dropped, and empty entries are removed before sending.
    const auto sendMeta = [this, guarded](const QVariantMap& meta) {
        if (!guarded)
            return;
        guarded->readDeviceConfig(this, [this, meta](const QVariant& cloudId) {
            if (hasCloudId(cloudId))
                cloudManager->onMetaChanged(cloudId.toString(), MappingHelper::removeEmpty(meta));
        });
    };
    device->observeMeta(TreeKeyText::DeviceData, sendMeta, this);
    // readMeta sends the current meta once; observeMeta sends every later change.
    device->readMeta(TreeKeyText::DeviceData, this, sendMeta);
}

void OrxlinkPrivate::watchConfigurationChanges(Device* device)
{
    if (!device)
        return;
    const QPointer<Device> guarded(device);
    device->readDeviceConfig(this, [this, guarded](const QVariant& cloudId) {
        if (!hasCloudId(cloudId))
            return;
        // The subscription is made even if the device has gone meanwhile; only the mapping needs
        // the device.
        if (guarded)
            cloudDevices.insert(cloudId.toString(), guarded);
        cloudManager->subscribeConfigurationChange(cloudId.toString());
    });
}

void OrxlinkPrivate::wireConnector(AbstractDeviceConnector* connector)
{
    if (!connector) {
        qCWarning(lcOrxlink) << "connector is nullable";
        return;
    }
    switch (AbstractDeviceConnector::connectorType(connector)) {
    case Types::Enets:
        // For ENETS, network settings go to the discovery manager, and its success or failure
        // confirms or fails the connector's transaction.
        if (auto* enets = qobject_cast<DeviceConnectorEnets*>(connector)) {
            connect(enets, &DeviceConnectorEnets::enetsConfigurationChanged, enetsManager,
                    &EnetsManager::applyNetworkConfig);
            connect(enetsManager, &EnetsManager::networkConfigApplied, enets,
                    &DeviceConnectorEnets::confirmTransaction);
            connect(enetsManager, &EnetsManager::networkConfigApplicationFailed, enets,
                    &DeviceConnectorEnets::failTransaction);
        }
        break;
    case Types::Modbus:
        // For Modbus, the first complete read triggers a collect, so values reach the cloud
        // without waiting for the timer.
        if (auto* modbus = qobject_cast<DeviceConnectorModbus*>(connector))
            connect(modbus, &DeviceConnectorModbus::initialReadCompleted, cloudManager,
                    &LegacyCloudManager::forceCollect);
        break;
    default:
        break;
    }
}

void OrxlinkPrivate::handleCollectResult(const CollectResult& result)
{
    // Registered things are written in one call; each unregistered uuid is looked up and
    // registered again.
    if (!result.registered.isEmpty())
        cloudManager->writeThings(result.registered);
    for (const QString& id : result.unregistered) {
        qCInfo(lcOrxlink) << "unregistered device " << id << " try register new";
        deviceManager.load()->getByUuid(QUuid(id), this, [this](Device* device) {
            if (device)
                registerDevice(device);
        });
    }
}

void OrxlinkPrivate::findCloudDevice(const QString& cloudId, std::function<void(Device*)> callback)
{
    // The cache answers first; otherwise the registry is asked and a hit is cached. The callback
    // gets null when no device has the id.
    if (Device* known = cloudDevices.device(cloudId)) {
        callback(known);
        return;
    }
    deviceManager.load()->getByCloudId(cloudId, this, [this, cloudId, callback](Device* device) {
        if (device)
            cloudDevices.insert(cloudId, device);
        callback(device);
    });
}

void OrxlinkPrivate::removeCloudDevice(const QString& cloudId)
{
    findCloudDevice(cloudId, [this](Device* device) {
        if (!device)
            return;
        // The mapping, the connector and the flush link go first, so no more collects or cloud
        // events reach the device while it is removed.
        cloudDevices.removeDevice(device);
        connectionManager->disconnect(device);
        disconnect(device, &AbstractDevice::flush, cloudManager, &LegacyCloudManager::forceCollect);
        const QPointer<Device> guarded(device);
        // The removal waits for this read, so it is queued behind the device's earlier reads, and
        // the serial it returns also drops the discovery information.
        device->readValue(QStringLiteral("info.sn"), this, [this, guarded](const QVariant& sn) {
            if (!guarded)
                return;
            deviceManager.load()->removeDevice(guarded);
            enetsManager->removeInformation(sn.toString());
        });
    });
}

void OrxlinkPrivate::releaseDevice(Device* device)
{
    if (!device)
        return;
    // Ours until it goes, so a stop before then still ends it.
    if (!device->parent())
        device->setParent(this);
    // Answered behind the reads the registry sent it before the removal: none of them is left
    // unanswered, and every later answer to others is guarded by its context.
    const QPointer<Device> guarded(device);
    device->readValue(QStringLiteral("info.sn"), this, [guarded](const QVariant&) {
        if (!guarded)
            return;
        const QUuid uuid = guarded->uuid();
        // The store files are removed only after the device object is gone, using the uuid taken
        // beforehand.
        delete guarded.data();
        Device::removeStoreFiles(uuid);
    });
}

void OrxlinkPrivate::applyCloudConfig(const QString& cloudId, const QVariantMap& config)
{
    findCloudDevice(cloudId, [this, config](Device* device) {
        // No completion callback is needed here: a failed or finished write has no follow-up.
        if (device)
            device->writeConfig(config, this, {});
    });
}

void OrxlinkPrivate::resyncDevices(bool orgChanged)
{
    // A registration under way would store a thing of the old organisation.
    if (orgChanged) {
        // Old mappings and registrations under way are dropped, so no stale cloud id is used and
        // no registrator stores a thing under the old organisation.
        cloudDevices.clear();
        qDeleteAll(std::exchange(registrators, {}));
    }
    deviceManager.load()->forEachDevices(this, [this, orgChanged](Device* device) {
        if (!device)
            return;
        const QPointer<Device> guarded(device);
        if (orgChanged) {
            // The things belong to the old organisation: no cloud id and no segment time stays, so
            // the new thing gets the whole tree.
            QVariantMap config{
                {TreeKeyText::DeviceData,
                 QVariantMap{{TreeKeyText::Config,
                              QVariantMap{{QStringLiteral("cloudid"), QString(QLatin1String(""))}}}}}};
            // Example: each of the six segments gets updateTime 0 merged in, along with cloudid
            // "", and registerDevice runs once that write completes.
            for (const char* segment :
                 {"settings", "messages", "info", "properties", "maintenance", "dashboard"})
                config = MappingHelper::mergeMaps(config, segmentUpdateTime(QLatin1String(segment), 0));
            device->writeConfig(config, this, [this, guarded]() {
                if (guarded)
                    registerDevice(guarded);
            });
            return;
        }
        // Without an organisation change, devices lacking a cloud id are registered and the others
        // are mapped and have their configuration fetched.
        device->readDeviceConfig(this, [this, guarded](const QVariant& cloudId) {
            if (!guarded)
                return;
            if (!hasCloudId(cloudId)) {
                registerDevice(guarded);
                return;
            }
            cloudDevices.insert(cloudId.toString(), guarded);
            cloudManager->getConfig(cloudId.toString());
        });
    });
}

void OrxlinkPrivate::storeSegmentUpdateTime(const QString& cloudId, const QString& segment,
                                            qlonglong updateTime)
{
    findCloudDevice(cloudId, [this, segment, updateTime](Device* device) {
        if (!device)
            return;
        const QPointer<Device> guarded(device);
        // Stores the time the cloud reported for the written segment in the device configuration;
        // the completion only logs.
        device->writeConfig(segmentUpdateTime(segment, updateTime), this, [guarded, updateTime]() {
            qCDebug(lcOrxlink) << " set device " << guarded.data() << " update time to: " << updateTime;
        });
    });
}

void OrxlinkPrivate::applyTransaction(const QString& cloudId, const QVariantMap& data)
{
    findCloudDevice(cloudId, [this, cloudId, data](Device* device) {
        if (!device) {
            qCDebug(lcOrxlink) << "no device with cloud id " << cloudId << "found";
            return;
        }
        const QString newId = transactionId(data);
        // This early check sees no stored transaction, so it can only reject an empty id or one
        // already pending; the real decision is taken against the stored tree inside
        // updateTransaction.
        const TransactionDecision early = decideTransaction({}, data, pendingTransactions);
        if (early.action == TransactionAction::IgnoreEmptyId) {
            qCDebug(lcOrxlink) << "new transaction id is empty";
            return;
        }
        if (early.action == TransactionAction::IgnorePending) {
            qCDebug(lcOrxlink) << "contains new transaction";
            return;
        }
        // The own device has no connector: its interface settings are applied here.
        const bool own = virtualDevice && device == virtualDevice->device();
        // The own device's interface nodes are written before the transaction; its transaction is
        // applied only after a confirmed write.
        if (own)
            virtualDevice->writeInterfaceNodes(device, data);
        // Decided and written in one step on the device's thread: a transaction written meanwhile
        // is seen, never overwritten from an older read.
        pendingTransactions.append(newId);
        device->updateTransaction(
            [data](const QVariantMap& current) {
                const TransactionDecision decision = decideTransaction(current, data, {});
                switch (decision.action) {
                case TransactionAction::Write:
                    qCDebug(lcOrxlink)
                        << "no transaction is stored, so transaction " << decision.newId << " will commited";
                    break;
                case TransactionAction::IgnoreSame:
                    qCDebug(lcOrxlink)
                        << "stored transaction " << decision.storedId << " and new transaction id "
                        << decision.newId << " are same, so nothing is to do";
                    break;
                case TransactionAction::Replace:
                    qCDebug(lcOrxlink)
                        << "transaction " << decision.storedId << " is stored, but a new transaction "
                        << decision.newId << " is send, so the transaction will commit";
                    break;
                default:
                    break;
                }
                // An empty map is returned for IgnoreSame, IgnoreEmptyId and IgnorePending;
                // written tells the completion whether anything was stored.
                return decision.write;
            },
            this,
            [this, newId, own, guarded = QPointer<Device>(device), data](bool written) {
                pendingTransactions.removeAll(newId);
                if (own && written && guarded && virtualDevice)
                    virtualDevice->applyInterfaceTransaction(guarded, data);
            });
    });
}

void OrxlinkPrivate::updateTransactionState(Device* device, const QVariantMap& tree)
{
    const QString overall = MappingHelper::overallTransactionState(tree);
    const QVariantMap transaction =
        MappingHelper::getMap(tree, QStringList{TreeKeyText::DeviceData, TreeKeyText::Transaction});
    // Returning when the stored state already equals the overall one keeps a repeated notification
    // from writing and reporting the same state twice.
    if (transaction.value(TreeKeyText::State).toString() == overall)
        return;
    const QVariantMap state{
        {TreeKeyText::DeviceData,
         QVariantMap{{TreeKeyText::Transaction, QVariantMap{{TreeKeyText::State, overall}}}}}};
    const QPointer<Device> guarded(device);
    // The transaction is captured before the write, so the id reported is the one whose state
    // changed.
    device->writeTransaction(state, this, [this, guarded, overall, transaction]() {
        if (guarded)
            reportTransactionState(guarded, overall, transaction);
    });
}

void OrxlinkPrivate::reportTransactionState(Device* device, const QString& state,
                                            const QVariantMap& transaction)
{
    // States with no cloud counterpart are not reported.
    const QString cloudState = cloudTransactionState(state);
    if (cloudState.isEmpty())
        return;
    const QString id = transaction.value(TreeKeyText::Id).toString();
    device->readDeviceConfig(this, [this, id, state, cloudState](const QVariant& cloudId) {
        const QString thing = cloudId.toString();
        // Neither an empty thing nor an empty transaction can be reached in the cloud.
        if (thing.isEmpty() || id.isEmpty()) {
            qCDebug(lcOrxlink) << "transaction state " << state << " is not reported: cloud id " << thing
                               << " transaction id " << id;
            return;
        }
        cloudManager->transactionUpdate(thing, id, cloudState);
    });
}
