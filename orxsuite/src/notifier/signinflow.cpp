/*
 * Runs the notifier's browser sign-in. signIn opens a login page when no service is known or any
 * is not authorised, and the web application with the refresh token otherwise. A login page
 * carries a fresh random state and a redirect to the local callback server. handleRequest takes
 * the browser's callback on the server's thread and posts it to the main thread. There
 * handleCallback accepts each state once, requires the manager's initialised signal and exchanges
 * the code. Each callback gets at most one redirect: to the web application on success, or to the
 * error page on failure or timeout.
 */
#include "signinflow.h"

#include <memory>

#include <QDesktopServices>
#include <QRegularExpression>
#include <QTimer>
#include <QUrlQuery>
#include <QUuid>

#include "cloud/cloudconfig.h"
#include "cloud/cloudmanager.h"
#include "helpers/logredaction.h"
#include "helpers/urlpolicy.h"
#include "http/qhttprequest.h"
#include "http/qhttpresponse.h"
#include "notifierlogging.h"

namespace {
const QString redirectUriTemplate = QStringLiteral("http://localhost:%1");

QString variable(const QProcessEnvironment& environment, const QString& name, const QString& fallback)
{
    // A variable that is set but empty still wins over the fallback.
    return environment.contains(name) ? environment.value(name) : fallback;
}

// A query of percent-encoded items in the given order; "+" in a value stays a plus.
QString encodedQuery(const QList<QPair<QString, QString>>& items)
{
    QStringList parts;
    for (const auto& item : items)
        parts.append(QString::fromLatin1(QUrl::toPercentEncoding(item.first) + '=' +
                                         QUrl::toPercentEncoding(item.second)));
    return parts.join(QLatin1Char('&'));
}

QString describe(const QUrl& url)
{
    // Logged URLs pass through the redaction helper first.
    return LogRedaction::describe(url.toEncoded());
}
} // namespace

SignInFlow::Urls SignInFlow::urlsFromEnvironment(const QProcessEnvironment& environment)
{
    return {variable(environment, QStringLiteral("ORXLOGIN"), CloudConfig::defaultLoginUrl()),
            variable(environment, QStringLiteral("ORXREDIRECT"), CloudConfig::defaultWebAppUrl()),
            variable(environment, QStringLiteral("ORXREDIRECTERROR"), CloudConfig::defaultLoginErrorUrl())};
}

int SignInFlow::portFromEnvironment(const QProcessEnvironment& environment)
{
    const QString name = QStringLiteral("ORXHTTPPORT");
    // Unset gives defaultPort. Set but not a plain decimal, such as "80a", gives 0, which means
    // any free port.
    if (!environment.contains(name))
        return defaultPort;
    const QString text = environment.value(name).trimmed();
    static const QRegularExpression decimal(QStringLiteral("^[+-]?[0-9]+$"));
    if (!decimal.match(text).hasMatch())
        return 0;
    bool ok = false;
    // The pattern allows a sign and any length, so "-1", "70000" or a twenty-digit number reach
    // here. The range check or the failed conversion then gives 0 with a warning.
    const qlonglong port = text.toLongLong(&ok, 10);
    if (!ok || port < 0 || port > 65535) {
        qCWarning(lcNotifier).noquote() << name << text << "is not a port (0..65535): taking any free port";
        return 0;
    }
    return int(port);
}

QList<QHostAddress> SignInFlow::callbackAddresses()
{
    // Loopback only, IPv4 and IPv6.
    return {QHostAddress(QHostAddress::LocalHost), QHostAddress(QHostAddress::LocalHostIPv6)};
}

bool SignInFlow::opensLoginPage(const QMap<QString, SystemTray::State>& states)
{
    // No known service means signing in from scratch.
    if (states.isEmpty())
        return true;
    for (const SystemTray::State state : states) {
        if (state == SystemTray::NotAuthorized)
            return true;
    }
    return false;
}

void SignInFlow::writeRedirect(QHttpResponse* response, const QUrl& location)
{
    response->setStatusCode(301);
    response->addHeader(QByteArrayLiteral("Location"), location.toEncoded());
    response->addHeader(QByteArrayLiteral("Cache-Control"), QByteArrayLiteral("no-cache"));
    response->end();
}

SignInFlow::SignInFlow(const Urls& urls, QObject* parent)
    : QObject(parent)
    , m_urls(urls)
    , m_mainThread(this)
{}

void SignInFlow::setCallbackPort(int port)
{
    m_port = port;
}

int SignInFlow::callbackPort() const
{
    return m_port;
}

void SignInFlow::setCloudManager(CloudManager* manager)
{
    // Cuts the previous manager's connections, so its late initialised signal cannot mark the new
    // one ready.
    if (m_manager)
        disconnect(m_manager, nullptr, this, nullptr);
    m_manager = manager;
    // Readiness starts false for every manager set here, even one already initialised, until it
    // emits initalized.
    m_managerReady = false;
    if (manager)
        connect(manager, &CloudManager::initalized, this, [this]() { m_managerReady = true; });
}

void SignInFlow::signIn(const QMap<QString, SystemTray::State>& states, const QString& clientId,
                        const QString& refreshToken)
{
    const QUrl url = signInUrl(states, clientId, refreshToken);
    // An empty URL means no login page could be made, so nothing opens.
    if (url.isEmpty())
        return;
    qCDebug(lcNotifier).noquote().nospace() << "sign in " << describe(url);
    if (!QDesktopServices::openUrl(url))
        qCWarning(lcNotifier).noquote() << "sign in: no browser could open" << describe(url);
}

QUrl SignInFlow::signInUrl(const QMap<QString, SystemTray::State>& states, const QString& clientId,
                           const QString& refreshToken)
{
    return opensLoginPage(states) ? loginPageUrl(clientId) : webAppUrl(refreshToken);
}

QUrl SignInFlow::loginPageUrl(const QString& clientId)
{
    if (m_port <= 0) {
        // Its redirect would name no port, or one that another program may hold.
        qCWarning(lcNotifier) << "sign in: the callback server is not listening, no login page opens";
        return {};
    }
    // Each login page adds a new state. All of them stay valid until used, so several open login
    // pages can each complete once.
    m_states.append(QUuid::createUuid().toString());
    QUrl url(m_urls.login, QUrl::TolerantMode);
    url.setQuery(encodedQuery({{QStringLiteral("response_type"), QStringLiteral("code")},
                               {QStringLiteral("redirect_uri"),
                                QUrl(redirectUriTemplate.arg(m_port)).toDisplayString()},
                               {QStringLiteral("client_id"), clientId},
                               {QStringLiteral("state"), m_states.last()}}),
                 QUrl::StrictMode);
    return url;
}

QUrl SignInFlow::webAppUrl(const QString& refreshToken) const
{
    QUrl url(m_urls.webApp, QUrl::TolerantMode);
    if (!UrlPolicy::isAllowed(url)) {
        qCWarning(lcNotifier).noquote()
            << "web application url" << url.toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery)
            << "is neither https nor loopback: it gets no refresh token";
        // Returned without the token, so the browser still opens the page.
        return url;
    }
    url.setQuery(encodedQuery({{QStringLiteral("refresh_token"), refreshToken}}), QUrl::StrictMode);
    return url;
}

QUrl SignInFlow::errorPageUrl() const
{
    return QUrl(m_urls.error, QUrl::TolerantMode);
}

QStringList SignInFlow::issuedStates() const
{
    return m_states;
}

bool SignInFlow::takeState(const QString& state)
{
    // A state works once: a repeated callback with the same state, or one with a state never
    // issued, fails.
    if (!m_states.contains(state) || m_usedStates.contains(state))
        return false;
    m_usedStates.append(state);
    return true;
}

void SignInFlow::handleCallback(const QString& code, const QString& state, const Answer& answer)
{
    if (!takeState(state)) {
        qCWarning(lcNotifier)
            << "sign in callback with a state this notifier did not issue or has seen before";
        answer(errorPageUrl());
        return;
    }
    // Checked after the state is taken, so a callback refused here has used up its state.
    if (!m_manager || !m_managerReady) {
        qCWarning(lcNotifier) << "sign in callback before the cloud connection is initialised";
        answer(errorPageUrl());
        return;
    }
    // Whichever of the timer and the exchange finishes first sets the shared flag and answers; the
    // other then does nothing.
    auto answered = std::make_shared<bool>(false);
    QTimer::singleShot(exchangeTimeoutMs, this, [this, answered, answer]() {
        if (*answered)
            return;
        *answered = true;
        qCWarning(lcNotifier) << " cloud manager is not authenticated";
        answer(errorPageUrl());
    });
    m_manager->exchangeAuthorizationCode(code, this, [this, answered, answer](bool signedIn) {
        if (*answered)
            return;
        *answered = true;
        // m_manager is checked again because it can have been reset while the exchange ran.
        if (!signedIn || !m_manager) {
            qCWarning(lcNotifier) << " cloud manager is not authenticated";
            answer(errorPageUrl());
            return;
        }
        // The token is read from the manager at answer time, after the exchange.
        answer(webAppUrl(m_manager->refreshToken().text()));
    });
}

void SignInFlow::handleRequest(QHttpRequest* request, QHttpResponse* response)
{
    // Runs on the server's thread; it only reads the request and hands the work to the main
    // thread.
    const QUrl url = request->url();
    const QUrlQuery query(url);
    qCDebug(lcNotifier).noquote().nospace()
        << " receive http response " << describe(QUrl(QStringLiteral("http://localhost")).resolved(url));
    // A request without a code gets 404 and uses up no state.
    if (!query.hasQueryItem(QStringLiteral("code"))) {
        qCWarning(lcNotifier) << " receive http response has no code";
        response->setStatusCode(404);
        response->end();
        return;
    }
    const QString code = query.queryItemValue(QStringLiteral("code"), QUrl::FullyDecoded);
    const QString state = query.queryItemValue(QStringLiteral("state"), QUrl::FullyDecoded);
    // The request and its response go together: the answer is dropped when the browser left.
    const Answer answer = ContextCallback::relay<QUrl>(
        request, [response](const QUrl& location) { writeRedirect(response, location); });
    // The lambda keeps copies of code, state and answer, so they outlive this call.
    m_mainThread.post([this, code, state, answer]() { handleCallback(code, state, answer); });
}
