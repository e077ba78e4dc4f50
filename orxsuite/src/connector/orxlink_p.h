#pragma once

#include <atomic>

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariant>

#include "application/httpserverapplication_p.h"

class Device;
class DeviceConnectionManager;
class DeviceManager;
class DeviceRegistrator;
class EnetsManager;
class LegacyCloudManager;
class Orxlink;
class QHttpRequest;
class QHttpResponse;
class StorageProvider;

// A QObject child of the Orxlink; it owns the connector's store and managers.
class OrxlinkPrivate : public HttpServerApplicationPrivate
{
    Q_OBJECT
    Q_DECLARE_PUBLIC(Orxlink)
public:
    // What a notifier message asks for.
    struct NotifierRequest
    {
        enum Kind
        {
            None,
            Login,
            State,
            SignOut
        };
        Kind kind = None;
        QString refreshToken; // Login only
    };

    explicit OrxlinkPrivate(Orxlink* q);
    ~OrxlinkPrivate() override;

    void init();
    void createManagers();
    // Deletes the managers and the store, connectors and devices first.
    void releaseManagers();

    void handleHttpRequest(QHttpRequest* request, QHttpResponse* response);
    void handleLocalSocketData(const QByteArray& data, uint senderUid);
    void reportCloudState();
    void requestRefreshToken();

    // The HTTP interface over the given registry (null while there is none).
    static void answerHttpRequest(DeviceManager* registry, QHttpRequest* request, QHttpResponse* response);
    // Every value below a key that names a password, masked.
    static QVariant maskPasswords(const QVariant& value, bool secret = false);
    static NotifierRequest parseNotifierMessage(const QByteArray& data);
    static QByteArray cloudStateMessage(const QString& cloudStateUrl, bool isAuth, bool isConnected);
    // The collect interval in ms: text unset or not a positive decimal number keeps the default.
    static int collectTimeoutFromText(const QString& text, bool isSet, bool* rejected = nullptr);

    int collectTimeout;
    QString deepLinkBase;
    QString cloudStateUrl;
    QString requestTokenUrl;
    QString notifierServerName;
    LegacyCloudManager* cloudManager = nullptr;
    // Also read by the HTTP thread.
    std::atomic<DeviceManager*> deviceManager{nullptr};
    DeviceConnectionManager* connectionManager = nullptr;
    EnetsManager* enetsManager = nullptr;
    StorageProvider* storage = nullptr;
    QMap<Device*, DeviceRegistrator*> registrators;
    QStringList pendingSerials;
    QStringList pendingTransactions;

public slots:
    void deinit();

private:
    // Once the registry has loaded the known devices.
    void startDiscoveryAndCloud();

    bool collectTimeoutRejected = false;
    QMetaObject::Connection localServerConnection;
};
