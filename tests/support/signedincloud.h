#pragma once

#include <memory>

#include <QByteArray>
#include <QList>
#include <QString>
#include <QVariantMap>

class CloudManager;
class CloudStandIn;
class StorageProvider;

// A cloud stand-in on loopback and an open key-value store that holds a refresh token the stand-in
// issued, with ORXAUTH, ORXREST and ORXGRAPHQL pointing at the stand-in: a cloud manager made with
// this store signs in and connects by itself once started. Needs the configuration folder set up.
class SignedInCloud
{
public:
    SignedInCloud();
    ~SignedInCloud();
    SignedInCloud(const SignedInCloud&) = delete;
    SignedInCloud& operator=(const SignedInCloud&) = delete;

    bool start();
    // The organisation of the tokens.
    static QString org();
    CloudStandIn* standIn() const;
    StorageProvider* storage() const;

    // Short reconnection delays and probes, then start(); true once connected.
    static bool startAndConnect(CloudManager* manager, int timeoutMs = 30000);
    static bool waitConnected(CloudManager* manager, bool connected = true, int timeoutMs = 30000);
    // Writes a refresh token to an open store; true once the store reads it back.
    static bool storeRefreshToken(StorageProvider* store, const QByteArray& token);
    // Opens the named key-value store of this process and stores a refresh token in it.
    static bool seedRefreshToken(const QString& storeName, const QByteArray& token);

    // One GraphQL operation as a client sent it.
    struct Operation
    {
        QString query;
        QVariantMap variables;
    };
    // The queries and mutations received over HTTP, in arrival order; with a key
    // ("mutation register") only those of that operation.
    QList<Operation> operations(const QString& key = QString()) const;
    // The subscriptions started over the realtime websocket, as their start messages carried them.
    QList<Operation> subscriptions(const QString& key = QString()) const;

private:
    struct Private;
    std::unique_ptr<Private> const d;
};
