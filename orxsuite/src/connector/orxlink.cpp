#include "orxlink.h"
#include "orxlink_p.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QThread>
#include <QUrl>
#include <QUrlQuery>

#include "device/device.h"
#include "device/deviceconnectionmanager.h"
#include "device/devicemanager.h"
#include "enets/enetsmanager.h"
#include "helpers/logredaction.h"
#include "http/qhttprequest.h"
#include "http/qhttpresponse.h"
#include "legacycloudmanager.h"
#include "localsocket/localserver.h"
#include "platform/platform.h"
#include "storage/storageprovider.h"

Q_LOGGING_CATEGORY(lcOrxlink, "orxlink")

namespace {
const int defaultCollectTimeoutMs = 540000;
const int httpPort = 25565;
const int notifierTimeoutMs = 1000;
const QString applicationName = QStringLiteral("Orxlink");
const QString applicationVersion = QStringLiteral("0.0.0.2320");

void answerEmpty(QHttpResponse* response, int status)
{
    response->setStatusCode(status);
    response->end();
}

void answerJson(QHttpResponse* response, const QVariantMap& map)
{
    response->addHeader("content-type", "application/json");
    response->setStatusCode(200);
    response->write(QJsonDocument(QJsonObject::fromVariantMap(map)).toJson(QJsonDocument::Indented));
    response->end();
}

bool namesPassword(const QString& key)
{
    return key.contains(QLatin1String("password"), Qt::CaseInsensitive);
}
} // namespace

OrxlinkPrivate::OrxlinkPrivate(Orxlink* q)
    : HttpServerApplicationPrivate(q)
    , collectTimeout(defaultCollectTimeoutMs)
    , deepLinkBase(QStringLiteral("orx://orvex.local"))
    , cloudStateUrl(QStringLiteral("%1/cloud/state").arg(deepLinkBase))
    , requestTokenUrl(QStringLiteral("%1/cloud/request_token").arg(deepLinkBase))
    , notifierServerName(QStringLiteral("Orxbell"))
{
    collectTimeout =
        collectTimeoutFromText(qEnvironmentVariable("ORXCOLLECTTIMEOUT"),
                               qEnvironmentVariableIsSet("ORXCOLLECTTIMEOUT"), &collectTimeoutRejected);
}

OrxlinkPrivate::~OrxlinkPrivate()
{
    releaseManagers();
}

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
    if (storage)
        return;
    storage = StorageProvider::create(0, applicationName, this);
    if (!storage)
        qBadAlloc();
    connect(storage, &StorageProvider::initialized, this, &OrxlinkPrivate::createManagers,
            Qt::QueuedConnection);
    storage->start();
}

void OrxlinkPrivate::createManagers()
{
    if (cloudManager)
        return;
    Q_Q(Orxlink);
    cloudManager = new LegacyCloudManager(
        this, QStringLiteral("%1:%2").arg(applicationName, applicationVersion), storage, collectTimeout);
    auto* registry = new DeviceManager(this, storage);
    deviceManager.store(registry);
    connectionManager = new DeviceConnectionManager(this);
    enetsManager = new EnetsManager(this);

    LocalServer* localServer = q->localServer();
    localServerConnection = connect(
        localServer, &LocalServer::received, localServer,
        [this](const QByteArray& data, uint senderUid) { handleLocalSocketData(data, senderUid); },
        Qt::DirectConnection);
    connect(
        cloudManager, &CloudManager::initalized, cloudManager, [this] { requestRefreshToken(); },
        Qt::DirectConnection);
    connect(
        cloudManager, &CloudManager::connectionChanged, cloudManager, [this] { reportCloudState(); },
        Qt::DirectConnection);
    connect(cloudManager, &CloudManager::authenticationStateChanged, this, [this] { reportCloudState(); });
    connect(cloudManager, &CloudManager::authorizing, this, [this] { reportCloudState(); });
    connect(cloudManager, &CloudManager::authorizationError, this, [this] { reportCloudState(); });
    connect(
        registry, &DeviceManager::initialized, registry, [this] { startDiscoveryAndCloud(); },
        Qt::DirectConnection);

    registry->start();
}

void OrxlinkPrivate::startDiscoveryAndCloud()
{
    const int max =
        qEnvironmentVariable("ORXENETSDETECTIONINTERVALMAX", QStringLiteral("30")).toInt(nullptr, 10);
    const int min =
        qEnvironmentVariable("ORXENETSDETECTIONINTERVALMIN", QStringLiteral("20")).toInt(nullptr, 10);
    qCDebug(lcOrxlink) << "known devices loaded, starting discovery" << min << max
                       << "and the cloud connection";
    enetsManager->startDetection(min, max);
    cloudManager->start();
    reportCloudState();
}

void OrxlinkPrivate::releaseManagers()
{
    // The HTTP thread has ended: nothing reads the registry any more.
    DeviceManager* registry = deviceManager.exchange(nullptr);
    registrators.clear();
    // No handler runs on a manager that is going.
    disconnect(localServerConnection);
    if (cloudManager)
        cloudManager->disconnect();
    if (registry)
        registry->disconnect();
    // Connectors hold their devices, devices hold the registrators that use the cloud manager,
    // and everything uses the store.
    delete connectionManager;
    connectionManager = nullptr;
    delete enetsManager;
    enetsManager = nullptr;
    delete registry;
    delete cloudManager;
    cloudManager = nullptr;
    delete storage;
    storage = nullptr;
}

void OrxlinkPrivate::deinit()
{
    qCDebug(lcOrxlink) << Q_FUNC_INFO << " deinitializing ... ";
    Q_Q(Orxlink);
    q->HttpServerApplication::stop();
}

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
    if (!cloudManager)
        return;
    const NotifierRequest request = parseNotifierMessage(data);
    switch (request.kind) {
    case NotifierRequest::None:
        return;
    case NotifierRequest::Login:
        qCInfo(lcOrxlink).noquote() << QStringLiteral(
                                           "login from user %1 with a refresh token of %2 characters")
                                           .arg(senderUid)
                                           .arg(request.refreshToken.size());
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
    const bool isAuth = cloudManager && cloudManager->isAuth();
    const bool isConnected = cloudManager && cloudManager->isConnected();
    LocalServer::write(notifierServerName, cloudStateMessage(cloudStateUrl, isAuth, isConnected),
                       notifierTimeoutMs);
}

void OrxlinkPrivate::requestRefreshToken()
{
    const QUrl url(requestTokenUrl, QUrl::TolerantMode);
    LocalServer::write(notifierServerName, url.toString(QUrl::FullyEncoded).toUtf8(), notifierTimeoutMs);
}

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
    answerHttpRequest(deviceManager.load(), request, response);
}

void OrxlinkPrivate::answerHttpRequest(DeviceManager* registry, QHttpRequest* request,
                                       QHttpResponse* response)
{
    response->addHeader("Cache-Control", "no-cache");
    const QUrlQuery query(request->url());
    qCDebug(lcOrxlink) << " receive http response " << request->url();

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
    const bool onePath = query.hasQueryItem(QStringLiteral("value"));
    const QString path = query.queryItemValue(QStringLiteral("value"));
    // The request is the context of both answers: they are dropped once the client has gone.
    registry->getByCloudId(cloudId, request, [request, response, onePath, path](Device* device) {
        if (!device) {
            answerEmpty(response, 404);
            return;
        }
        if (onePath) {
            device->readValue(path, request, [response, path](const QVariant& value) {
                QString text = value.toString();
                if (namesPassword(path) && !text.isEmpty())
                    text = LogRedaction::mask();
                answerJson(response, {{path, text}});
            });
            return;
        }
        device->readValues(request, [response](const QVariantMap& tree) {
            answerJson(response, maskPasswords(tree).toMap());
        });
    });
}

Orxlink::Orxlink(int& argc, char** argv)
    : HttpServerApplication(*new OrxlinkPrivate(this), new QCoreApplication(argc, argv), applicationName,
                            httpPort, nullptr)
    , m_core(static_cast<QCoreApplication*>(coreApplication()))
{
    setVersion(applicationVersion);
    Q_D(Orxlink);
    // Also a QObject child; the base deletes it once, which takes it out of the children.
    d->setParent(this);
    setRequestHandler(
        [d](QHttpRequest* request, QHttpResponse* response) { d->handleHttpRequest(request, response); });
}

Orxlink::~Orxlink()
{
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
    if (Platform::raiseOpenFileLimit(&soft, &raised))
        qCInfo(lcOrxlink).noquote() << QStringLiteral(
                                           "open file limit: soft limit %1 raised to the hard limit %2")
                                           .arg(soft)
                                           .arg(raised);
    else
        qCWarning(lcOrxlink).noquote()
            << QStringLiteral("open file limit: soft limit %1 cannot be raised to the hard limit").arg(soft);
    d->init();
    connect(this, &OrxApplication::aboutToQuit, d, &OrxlinkPrivate::deinit);
}

void Orxlink::stop()
{
    HttpServerApplication::stop();
    QCoreApplication::quit();
}
