#pragma once

#include <atomic>
#include <functional>
#include <optional>

#include <QByteArray>
#include <QMap>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUuid>
#include <QVariant>
#include <QVariantMap>

#include "application/httpserverapplication_p.h"
#include "cloudidmap.h"
#include "device/collectresult.h"
#include "enets/enetsinformation.h"
#include "helpers/stringtypes.h"
#include "helpers/warningpace.h"

class AbstractDeviceConnector;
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
class VirtualDevice;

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
    // The cloud manager's state reports and token requests to the notifier.
    void connectNotifierEvents();

    // The HTTP interface over the given registry (null while there is none).
    static void answerHttpRequest(DeviceManager* registry, QHttpRequest* request, QHttpResponse* response);
    // Every value below a key that names a password, masked.
    static QVariant maskPasswords(const QVariant& value, bool secret = false);
    static NotifierRequest parseNotifierMessage(const QByteArray& data);
    static QByteArray cloudStateMessage(const QString& cloudStateUrl, bool isAuth, bool isConnected);
    // The collect interval in ms: text unset or not a positive decimal number keeps the default.
    static int collectTimeoutFromText(const QString& text, bool isSet, bool* rejected = nullptr);

    int collectTimeout;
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
    // Devices discovery makes no more of, counting those listed and those being made; warned
    // once a minute. Creations not done by the deadline are abandoned. Both settable by tests.
    int maxDiscoveredDevices = 2000;
    int creationDeadlineMs = 30000;
    int creationsUnderway = 0;
    WarningPace deviceLimitWarned;
    QStringList pendingTransactions;
    CloudIdMap cloudDevices;
    // The notifier was asked for a token since the session was last authenticated.
    bool tokenRequestedSinceLoss = false;
    // The connector's own device and the log forwarding; made with the device events' wiring.
    VirtualDevice* virtualDevice = nullptr;

public slots:
    void deinit();

    // Device and cloud events.
public:
    // What applyTransaction does with a transaction from the cloud.
    enum class TransactionAction
    {
        IgnoreEmptyId, // the new transaction has no id
        IgnorePending, // the new transaction is being written already
        Write,         // nothing stored: the new one as it came
        IgnoreSame,    // the stored transaction is the new one
        Replace,       // another one is stored: every part of it reset, then the new one
    };
    struct TransactionDecision
    {
        TransactionAction action = TransactionAction::IgnoreEmptyId;
        QString storedId;
        QString newId;
        // The map to write into the transaction tree; empty unless something is written.
        QVariantMap write;
    };

    // Whether a discovery answer names a device: reference, serial number and name set, the
    // serial number not the placeholder.
    static bool isUsableDiscoveryAnswer(const EnetsInformation& info);
    // The id of a transaction tree's root transaction, as text.
    static QString transactionId(const QVariantMap& tree);
    static TransactionDecision decideTransaction(const QVariantMap& stored, const QVariantMap& data,
                                                 const QStringList& pending);
    // The cloud's name of a final transaction state; empty for "Pending" and unknown states.
    static QString cloudTransactionState(const QString& state);

    void handleDiscoveredInformation(const EnetsInformation& info);
    // A device for an answer whose serial number the registry does not know, within the limits.
    void createDiscoveredDevice(const EnetsInformation& info);
    // The handling of a serial number ended, having applied handled (empty: nothing).
    void endPendingSerial(const QString& sn, const EnetsInformation& handled);
    void checkRegistration(Device* device);
    void registerDevice(Device* device);
    void setupDeviceConnection(Device* device);
    void watchConfigurationChanges(Device* device);
    void wireConnector(AbstractDeviceConnector* connector);
    void handleCollectResult(const CollectResult& result);
    // The device of a cloud id: from the map, else searched in the registry and remembered.
    void findCloudDevice(const QString& cloudId, std::function<void(Device*)> callback);
    void removeCloudDevice(const QString& cloudId);
    // A device the registry no longer lists: deleted with its store files.
    void releaseDevice(Device* device);
    void applyCloudConfig(const QString& cloudId, const QVariantMap& config);
    void resyncDevices(bool orgChanged);
    void storeSegmentUpdateTime(const QString& cloudId, const QString& segment, qlonglong updateTime);
    void applyTransaction(const QString& cloudId, const QVariantMap& data);
    void updateTransactionState(Device* device, const QVariantMap& tree);
    void reportTransactionState(Device* device, const QString& state, const QVariantMap& transaction);

    // Rows 1, 2, 4 to 6 and 12 to 14 of the manager wiring, and the subscriptions of row 7.
    void connectDeviceEvents();

public slots:
    // Every device that enters the registry: transaction observation, registration, connectors.
    void deviceInit(Device* device);

private:
    // Once the registry has loaded the known devices.
    void startDiscoveryAndCloud();

    bool collectTimeoutRejected = false;
    QMetaObject::Connection localServerConnection;
};
