/*
 * Runs the notifier application. Orxbell builds the QApplication and a loopback HTTP server whose
 * requests go to the sign-in flow, and its private part brings the rest up in two stages. Once the
 * event loop runs, a queued call starts the server and then init, which starts the store. Only
 * when the store reports itself initialised does onStorageInitialized create the cloud manager and
 * the tray and wire their signals. Messages on the notifier's local socket are parsed, filtered by
 * sender and turned into quitting, sign-in, token sending or tray updates. The states map, keyed
 * by service name, drives the tray and the sign-out action.
 */
#include "orxbell.h"
#include "orxbell_p.h"

#include <cstdio>
#include <exception>

#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QMetaObject>
#include <QUrl>
#include <QUrlQuery>

#include "http/qhttprequest.h"
#include "http/qhttpresponse.h"
#include "i18n/languagemanager.h"
#include "localsocket/cloudmessages.h"
#include "localsocket/localserver.h"
#include "helpers/jsontext.h"
#include "helpers/systemhelper.h"
#include "notifiercloudmanager.h"
#include "notifierlogging.h"
#include "quicksupport.h"
#include "signinflow.h"
#include "storage/storageprovider.h"

namespace {
// Used as the store's name, the translation subfolder, part of the cloud client name, the local
// socket name and the notifier's own key in states.
const QString applicationName = QStringLiteral("Orxbell");
const QString applicationVersion = QStringLiteral("22.6.0.310");
const QString connectorSocketName = QStringLiteral("Orxlink");
// Writes to the connector wait up to one second.
const int connectorTimeoutMs = 1000;
// Kept short because setTrayState probes every listed service's socket one after another.
const int probeTimeoutMs = 100;
// Nine minutes between pings, handed to the cloud manager.
const int pingIntervalMs = 540000;

QString baseUrl()
{
    return QString::fromLatin1(CloudMessages::baseUrl);
}

QString cloudStateUrl()
{
    return QStringLiteral("%1/cloud/state").arg(baseUrl());
}

QString cloudSignOutUrl()
{
    return QStringLiteral("%1/cloud/signout").arg(baseUrl());
}

QString cloudLoginUrl()
{
    return QStringLiteral("%1/cloud/login").arg(baseUrl());
}
} // namespace

OrxbellPrivate::OrxbellPrivate(Orxbell* q)
    : HttpServerApplicationPrivate(q)
    , signInOption(QStringList{QStringLiteral("s")}, QStringLiteral("Don't open signin page upon start"))
{
    // Sets rules that switch off debug messages of every logging category, lcNotifier included.
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));
    const SignInFlow::Urls urls = SignInFlow::urlsFromEnvironment(QProcessEnvironment::systemEnvironment());
    webAppUrl = urls.webApp;
    errorUrl = urls.error;
    loginUrl = urls.login;
    // The flow reads ORXLOGIN, ORXREDIRECT and ORXREDIRECTERROR when set, and the cloud defaults
    // otherwise.
    signInFlow = new SignInFlow(urls, this);
}

OrxbellPrivate::~OrxbellPrivate()
{
    release();
}

OrxbellPrivate::Message OrxbellPrivate::readMessage(const QByteArray& data)
{
    Message message;
    // All of the bytes: a message with a NUL in it is not the shutdown message.
    const QString text = QString::fromUtf8(data.constData(), data.size());
    // An exact byte match: "NOTIFIER_SHUTDOWN" followed by a newline does not quit. It falls
    // through to URL parsing, matches no path and ends as None.
    if (data == Orxbell::shutdownMessage()) {
        message.kind = Message::Shutdown;
        return message;
    }
    const QUrl url(text, QUrl::TolerantMode);
    const QString path = url.path(QUrl::FullyDecoded);
    if (path.contains(QLatin1String("/cloud/state"))) {
        message.kind = Message::State;
        if (!url.hasQuery())
            return message;
        // Each response item is parsed on its own. Items that are not JSON objects are skipped, so
        // a State message can carry no reports.
        const QStringList responses =
            QUrlQuery(url).allQueryItemValues(QStringLiteral("response"), QUrl::FullyDecoded);
        for (const QString& response : responses) {
            const QJsonDocument document = JsonText::parse(response.toUtf8());
            if (document.isObject())
                message.reports.append(document.object().toVariantMap());
        }
    } else if (path.contains(QLatin1String("/cloud/request_token"))) {
        message.kind = Message::RequestToken;
    } else if (path.contains(QLatin1String("/cloud/signin"))) {
        message.kind = Message::SignIn;
    }
    return message;
}

bool OrxbellPrivate::acceptsSender(Message::Kind kind, uint senderUid, uint ownUid)
{
    // Sign-in passes from any sender; every other kind needs root (uid 0) or the notifier's own
    // uid. With own uid 1000, a State message from uid 1001 is refused.
    return kind == Message::SignIn || senderUid == 0 || senderUid == ownUid;
}

bool OrxbellPrivate::readReport(const QVariantMap& report, QString* name, SystemTray::State* state)
{
    if (report.isEmpty())
        return false;
    // Only the first entry is read, and QVariantMap is sorted by key, so with several services the
    // alphabetically first one counts.
    const QVariantMap inner = report.cbegin().value().toMap();
    if (!inner.contains(QStringLiteral("isAuth")) || !inner.contains(QStringLiteral("isConnected")))
        return false;
    const bool isAuth = inner.value(QStringLiteral("isAuth")).toBool();
    // isAuth false gives NotAuthorized, whatever isConnected says; otherwise isConnected picks
    // between connected and disconnected.
    const bool isConnected = inner.value(QStringLiteral("isConnected")).toBool();
    *name = report.cbegin().key();
    *state = !isAuth ? SystemTray::NotAuthorized
                     : (isConnected ? SystemTray::CloudConnected : SystemTray::CloudDisconnected);
    return true;
}

QByteArray OrxbellPrivate::loginMessage(const QString& refreshToken)
{
    QUrl url(cloudLoginUrl(), QUrl::TolerantMode);
    // The token is placed into the query text without escaping of its own; FullyEncoded then
    // encodes only what URL syntax requires.
    url.setQuery(QStringLiteral("refresh_token=%1").arg(refreshToken), QUrl::TolerantMode);
    return url.toString(QUrl::FullyEncoded).toUtf8();
}

void OrxbellPrivate::init()
{
    qCInfo(lcNotifier).noquote() << " notifier redirect url " + webAppUrl;
    qCInfo(lcNotifier).noquote() << " notifier login url " + loginUrl;
    // A second init only logs the URLs, once the store exists.
    if (storage)
        return;
    storage = StorageProvider::create(0, applicationName, this);
    // A null store is treated as out of memory: qBadAlloc throws std::bad_alloc.
    if (!storage)
        qBadAlloc();
    // Direct connection: stage two runs on the thread that emits initialized, at the moment it
    // does.
    connect(storage, &StorageProvider::initialized, this, &OrxbellPrivate::onStorageInitialized,
            Qt::DirectConnection);
    storage->start();
    initLanguageManager();
}

void OrxbellPrivate::initLanguageManager()
{
    const QString folder = LanguageManager::findTranslations(QCoreApplication::applicationDirPath());
    // The path is the translations folder, then a subfolder named after the application, then a
    // trailing slash.
    languageManager = new LanguageManager(QStringLiteral("%1/%2/").arg(folder, applicationName), this);
}

void OrxbellPrivate::onStorageInitialized()
{
    // Guards against a second initialized signal building a second manager and tray.
    if (cloudManager)
        return;
    Q_Q(Orxbell);
    cloudManager = new NotifierCloudManager(
        this, QStringLiteral("%1:%2").arg(applicationName, applicationVersion), storage, pingIntervalMs);
    // The flow accepts browser callbacks only after this manager emits its initialised signal.
    signInFlow->setCloudManager(cloudManager);
    tray = new SystemTray(this);

    connect(cloudManager, &NotifierCloudManager::statusChanged, tray, &SystemTray::updateDisplayedInfo);
    connect(tray, &SystemTray::quitRequested, this, &QCoreApplication::quit, Qt::DirectConnection);
    connect(
        tray, &SystemTray::signOutRequested, this,
        [this] {
            cloudManager->signOut();
            // After the cloud manager signs out, the connector is sent its sign-out URL too.
            queryLegacy(cloudSignOutUrl());
        },
        Qt::DirectConnection);
    connect(tray, &SystemTray::openRequested, this, &OrxbellPrivate::signIn, Qt::DirectConnection);
    connect(tray, &SystemTray::quickSupportRequested, this, &OrxbellPrivate::startQuickSupport,
            Qt::DirectConnection);
    // Every authentication change refreshes the notifier's own entry in states; a successful
    // authentication also hands the refresh token to the connector.
    connect(cloudManager, &CloudManager::authenticationStateChanged, this, [this](bool state) {
        updateOwnCloudState();
        if (state)
            sendRefreshToken();
    });
    connect(cloudManager, &CloudManager::authorizing, this, &OrxbellPrivate::updateOwnCloudState);
    connect(cloudManager, &CloudManager::authorizationError, this, &OrxbellPrivate::updateOwnCloudState);
    connect(cloudManager, &CloudManager::connectionChanged, this, &OrxbellPrivate::updateOwnCloudState);
    // Connected only here, after the tray exists; socket messages that arrive before this point
    // are not handled.
    connect(q->localServer(), &LocalServer::received, this,
            [this](const QByteArray& data, uint senderUid) { handleStateDataUpdate(data, senderUid); });

    cloudManager->start();
    queryLegacy(cloudStateUrl());
}

void OrxbellPrivate::release()
{
    // Cuts the manager's signals first, so none reaches the tray or this object while they are
    // deleted. The tray goes before the manager it listens to, and the store goes last.
    if (cloudManager)
        cloudManager->disconnect();
    delete tray;
    // Nulled so the second call, from this object's destructor after Orxbell's, deletes nothing
    // twice.
    tray = nullptr;
    delete cloudManager;
    cloudManager = nullptr;
    delete languageManager;
    languageManager = nullptr;
    delete storage;
    storage = nullptr;
}

void OrxbellPrivate::handleStateDataUpdate(const QByteArray& data, uint senderUid)
{
    const Message message = readMessage(data);
    if (message.kind == Message::None)
        return;
    if (!acceptsSender(message.kind, senderUid, uint(::getuid()))) {
        qCDebug(lcNotifier).noquote()
            << QStringLiteral("message from user %1 dropped: only root and user %2 are heard")
                   .arg(senderUid)
                   .arg(::getuid());
        return;
    }
    switch (message.kind) {
    case Message::None:
        return;
    case Message::Shutdown:
        qCInfo(lcNotifier) << "Shutting down notifer due to shutdown request.";
        QCoreApplication::quit();
        return;
    case Message::State:
        for (const QVariantMap& report : message.reports) {
            // Only the connector reports here; any other name would have its socket probed.
            if (!report.isEmpty() && report.firstKey() != connectorSocketName) {
                qCDebug(lcNotifier).noquote() << "state report for another service ignored";
                continue;
            }
            // An empty report passes the name check above and is then rejected by readReport.
            cloudConnectionStateChanged(report);
        }
        return;
    case Message::RequestToken:
        sendRefreshToken();
        return;
    case Message::SignIn:
        signIn();
        return;
    }
}

void OrxbellPrivate::cloudConnectionStateChanged(const QVariantMap& connectionState)
{
    QString name;
    SystemTray::State state = SystemTray::NotAuthorized;
    if (readReport(connectionState, &name, &state))
        setTrayState(name, state);
}

void OrxbellPrivate::updateOwnCloudState()
{
    const bool isConnected = cloudManager && cloudManager->isConnected();
    const bool isAuth = cloudManager && cloudManager->isAuth();
    cloudConnectionStateChanged({{applicationName, QVariantMap{{QStringLiteral("isConnected"), isConnected},
                                                               {QStringLiteral("isAuth"), isAuth}}}});
}

void OrxbellPrivate::setTrayState(const QString& name, const SystemTray::State state)
{
    qCInfo(lcNotifier).noquote() << QStringLiteral("state change of %1 to %2").arg(name).arg(int(state));
    const auto found = states.constFind(name);
    // An unchanged state for a known name returns here: no probes and no tray update.
    if (found != states.constEnd() && found.value() == state)
        return;
    states.insert(name, state);
    QStringList gone;
    for (auto it = states.cbegin(); it != states.cend(); ++it) {
        // Every other service whose local socket does not answer within probeTimeoutMs is dropped,
        // and the notifier's own entry is never probed. Example: states {Orxbell, Orxlink} with
        // the connector down leaves only Orxbell.
        if (it.key() != applicationName && !LocalServer::isStarted(it.key(), probeTimeoutMs))
            gone << it.key();
    }
    for (const QString& key : qAsConst(gone))
        states.remove(key);
    bool signedIn = false;
    // Signed in when any remaining service is authorised, whether connected or not.
    for (const SystemTray::State value : qAsConst(states))
        signedIn = signedIn || value == SystemTray::CloudDisconnected || value == SystemTray::CloudConnected;
    // states is kept up to date even before the tray exists.
    if (!tray)
        return;
    tray->signOutAction()->setEnabled(signedIn);
    tray->stateChanged(states);
}

void OrxbellPrivate::sendRefreshToken()
{
    // Without a cloud manager the login message carries an empty token.
    const QString token = cloudManager ? cloudManager->refreshToken().text() : QString();
    // Any local user can hold the connector's name while the connector is down.
    LocalServer::write(connectorSocketName, loginMessage(token), connectorTimeoutMs, {0u, uint(::getuid())});
}

void OrxbellPrivate::queryLegacy(const QString& url)
{
    qCDebug(lcNotifier).noquote() << "send to " + connectorSocketName << url;
    LocalServer::write(connectorSocketName,
                       QUrl(url, QUrl::TolerantMode).toString(QUrl::FullyEncoded).toUtf8(),
                       connectorTimeoutMs);
}

void OrxbellPrivate::signIn()
{
    signInFlow->signIn(states, SystemHelper::machineId(),
                       cloudManager ? cloudManager->refreshToken().text() : QString());
}

void OrxbellPrivate::startQuickSupport()
{
    QuickSupport::start(QCoreApplication::applicationDirPath());
}

// The private part and the QApplication are both made while the base is constructed; m_core then
// owns the application through coreApplication().
Orxbell::Orxbell(int& argc, char** argv, int port)
    : HttpServerApplication(*new OrxbellPrivate(this), new QApplication(argc, argv), applicationName, port,
                            nullptr)
    , m_core(static_cast<QApplication*>(coreApplication()))
{
    setVersion(applicationVersion);
    Q_D(Orxbell);
    // Also a QObject child; the base deletes it once, which takes it out of the children.
    d->setParent(this);
    // stop runs when the application is about to quit, and again from the destructor.
    connect(this, &OrxApplication::aboutToQuit, this, &Orxbell::stop, Qt::DirectConnection);
    // The browser's callback comes from this machine only (RFC 8252).
    setListenAddresses(SignInFlow::callbackAddresses());
    setRequestHandler(
        [this](QHttpRequest* request, QHttpResponse* response) { onHttpRequest(request, response); });

    d->parser.setApplicationDescription(QStringLiteral("Orvex Notifier"));
    d->parser.addOption(d->signInOption);
    // On a parse error the queued start below is never posted, so nothing starts; callers read
    // commandLineError.
    if (!d->parser.parse(QCoreApplication::arguments())) {
        d->commandLineError = d->parser.errorText();
        return;
    }

    // Queued, so the server starts only once the event loop runs. The started connection is made
    // before start(), so the first started signal is not missed. A start that throws prints its
    // reason and exits with 1 without running init.
    QMetaObject::invokeMethod(
        this,
        [this, d] {
            connect(this, &HttpServerApplication::started, this, &Orxbell::onHttpServerStarted,
                    Qt::DirectConnection);
            try {
                start();
            } catch (const std::exception& e) {
                std::fprintf(stderr, "%s\n", e.what());
                std::fflush(stderr);
                QCoreApplication::exit(1);
                return;
            }
            d->init();
        },
        Qt::QueuedConnection);
}

Orxbell::~Orxbell()
{
    stop();
    // The tray, the cloud manager and the store go while the application still exists.
    Q_D(Orxbell);
    d->release();
}

QString Orxbell::serverName()
{
    return applicationName;
}

QByteArray Orxbell::shutdownMessage()
{
    return QByteArrayLiteral("NOTIFIER_SHUTDOWN");
}

QString Orxbell::commandLineError() const
{
    Q_D(const Orxbell);
    return d->commandLineError;
}

void Orxbell::onHttpRequest(QHttpRequest* request, QHttpResponse* response)
{
    // Set before the server started and kept until it stopped.
    Q_D(Orxbell);
    d->signInFlow->handleRequest(request, response);
}

void Orxbell::onHttpServerStarted(int port)
{
    Q_D(Orxbell);
    qCInfo(lcNotifier) << "notifier http server started on" << port;
    d->signInFlow->setCallbackPort(port);
    // The -s option suppresses the sign-in page at startup. The port is set just before, so a
    // login page opened here can name it in its redirect.
    if (!d->parser.isSet(d->signInOption))
        d->signIn();
}
