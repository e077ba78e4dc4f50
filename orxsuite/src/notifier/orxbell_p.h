#pragma once

#include "orxbell.h"

#include <QByteArray>
#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include "application/httpserverapplication_p.h"
#include "systemtray.h"

class LanguageManager;
class NotifierCloudManager;
class SignInFlow;
class StorageProvider;

// A QObject child of the Orxbell; it owns the notifier's store, cloud manager, tray and language
// manager.
class OrxbellPrivate : public HttpServerApplicationPrivate
{
    Q_OBJECT
    Q_DECLARE_PUBLIC(Orxbell)
public:
    // What one message on the notifier's socket asks for.
    struct Message
    {
        enum Kind
        {
            None,
            Shutdown,
            State,
            RequestToken,
            SignIn
        };
        Kind kind = None;
        QList<QVariantMap> reports; // State: the objects of its "response" items, in order
    };

    explicit OrxbellPrivate(Orxbell* q);
    ~OrxbellPrivate() override;

    static Message readMessage(const QByteArray& data);
    // Whether a message of this kind from this user is acted on: from root or the notifier's own
    // user any message, from others only the sign-in.
    static bool acceptsSender(Message::Kind kind, uint senderUid, uint ownUid);
    // The service a state report is for (its first key), and its state; false for a report that
    // does not hold both "isAuth" and "isConnected".
    static bool readReport(const QVariantMap& report, QString* name, SystemTray::State* state);
    // "/cloud/login" with the token inserted into the query as it is.
    static QByteArray loginMessage(const QString& refreshToken);

    // Stage one and two of the start.
    void init();
    void initLanguageManager();
    void onStorageInitialized();
    // Deletes what the private part made while the application still exists.
    void release();

    void handleStateDataUpdate(const QByteArray& data, uint senderUid);
    void cloudConnectionStateChanged(const QVariantMap& connectionState);
    void updateOwnCloudState();
    void setTrayState(const QString& name, const SystemTray::State state);
    void sendRefreshToken();
    void queryLegacy(const QString& url);
    void signIn();
    void startQuickSupport();

    StorageProvider* storage = nullptr;
    NotifierCloudManager* cloudManager = nullptr;
    SystemTray* tray = nullptr;
    LanguageManager* languageManager = nullptr;
    QCommandLineParser parser;
    QCommandLineOption signInOption;
    QString webAppUrl;
    QString errorUrl;
    QString loginUrl;
    QMap<QString, SystemTray::State> states;
    // The browser sign-in; it keeps the states it put into login pages.
    SignInFlow* signInFlow = nullptr;
    QString commandLineError;
};
