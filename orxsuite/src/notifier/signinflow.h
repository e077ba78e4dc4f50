#pragma once

#include <functional>

#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QUrl>

#include "helpers/contextcallback.h"
#include "systemtray.h"

class CloudManager;
class QHttpRequest;
class QHttpResponse;

// The notifier's browser sign-in: the login page or the web application it opens, the states it
// issued, and the answer to the callback that the login service sends the browser to.
//
// Lives in the main thread. Only handleRequest() runs in the HTTP server's thread: it reads no
// state of its own or of the cloud manager, and hands code and state to the main thread, which
// answers the browser when the exchange of that code has ended.
class SignInFlow : public QObject
{
    Q_OBJECT
public:
    struct Urls
    {
        QString login;  // ORXLOGIN
        QString webApp; // ORXREDIRECT
        QString error;  // ORXREDIRECTERROR
    };

    static constexpr int defaultPort = 50321;
    // The longest wait for a code exchange before the browser gets the error page.
    static constexpr int exchangeTimeoutMs = 2000;

    // The three URLs; a variable that is set replaces the default, also when it is empty.
    static Urls urlsFromEnvironment(const QProcessEnvironment& environment);
    // ORXHTTPPORT: unset gives defaultPort; a text that is not a decimal number, or a number
    // outside 0..65535 (with a warning), gives 0: any free port.
    static int portFromEnvironment(const QProcessEnvironment& environment);
    // Where the callback server listens: loopback only.
    static QList<QHostAddress> callbackAddresses();
    // The login page while no service is known or one is not signed in; else the web application.
    static bool opensLoginPage(const QMap<QString, SystemTray::State>& states);
    // Sends the browser on with 301 and "Cache-Control: no-cache".
    static void writeRedirect(QHttpResponse* response, const QUrl& location);

    explicit SignInFlow(const Urls& urls, QObject* parent = nullptr);

    // The port the callback server listens on; 0 while it does not.
    void setCallbackPort(int port);
    int callbackPort() const;
    // The manager that exchanges codes; callbacks are refused until it is initialised.
    void setCloudManager(CloudManager* manager);

    // Opens the login page or the web application in the browser (see opensLoginPage). No login
    // page opens while the callback server is not listening.
    void signIn(const QMap<QString, SystemTray::State>& states, const QString& clientId,
                const QString& refreshToken);
    // The URL signIn() opens; empty when it opens nothing. A login page issues a new state.
    QUrl signInUrl(const QMap<QString, SystemTray::State>& states, const QString& clientId,
                   const QString& refreshToken);
    // The login page with a new state; empty (and a warning) while the server does not listen.
    QUrl loginPageUrl(const QString& clientId);
    // The web application, with the refresh token only when the URL is https or loopback.
    QUrl webAppUrl(const QString& refreshToken) const;
    QUrl errorPageUrl() const;
    // Every state put into a login page, oldest first.
    QStringList issuedStates() const;

    using Answer = std::function<void(const QUrl& location)>;
    // Main thread: the callback brought code and state. Exchanges the code only for a state this
    // flow issued and has not seen back yet, and only once the cloud manager is initialised; then
    // answers the web application when this exchange signed in, else (or after the time-out) the
    // error page. answer is called once.
    void handleCallback(const QString& code, const QString& state, const Answer& answer);

    // The HTTP server's request handler (its thread): a request without "code" gets 404; a callback
    // goes to handleCallback() and its response ends when that answers.
    void handleRequest(QHttpRequest* request, QHttpResponse* response);

private:
    bool takeState(const QString& state);

    Urls m_urls;
    int m_port = 0;
    QPointer<CloudManager> m_manager;
    bool m_managerReady = false;
    QStringList m_states;
    QStringList m_usedStates;
    const ContextCallback m_mainThread;
};
