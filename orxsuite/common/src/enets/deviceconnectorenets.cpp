/*
 * Passes the pending settings transactions of an Enets device to a manager and writes back their
 * outcome. connectDevice subscribes performTransaction to "settings" transactions.
 * performTransaction reads the root transaction id and the MAC, flattens the pending network and
 * syslog values through gatherSettings, emits them with enetsConfigurationChanged, and records the
 * sent paths and the id. confirmTransaction or failTransaction, called with this connector as
 * identifier, then lets markTransactions write "Confirmed" or "ConfirmationFailed" once per
 * sending.
 */
#include "enets/deviceconnectorenets.h"

#include <utility>

#include <QLoggingCategory>

#include "device/abstractdeviceconnector_p.h"
#include "device/mappinghelper.h"

Q_LOGGING_CATEGORY(lcConnectorEnets, "orxlink.connector.enets")

namespace {
// Static object made at library load that ties this class to Types::Enets through
// AbstractDeviceConnector::Registration.
const AbstractDeviceConnector::Registration<DeviceConnectorEnets> registration(Types::Enets);

const QString Pending = QStringLiteral("Pending");
// Dotted prefix of the recorded paths; group "network" and key "ip" give
// "deviceData.children.settings.children.network.children.ip".
const QString SettingsRoot = QStringLiteral("deviceData.children.settings.children.");

QString transactionIdOf(const QVariantMap& tree)
{
    return MappingHelper::getMap(tree,
                                 QStringList{QStringLiteral("deviceData"), QStringLiteral("transaction")})
        .value(QStringLiteral("id"))
        .toString();
}

QStringList wifiKeyPath(const QString& key)
{
    // Starts at "settings" like the default path of pendingTransactionValue, not at "deviceData"
    // like the recorded paths: the two are looked up in different trees.
    return {QStringLiteral("settings"),
            QStringLiteral("children"),
            QStringLiteral("network"),
            QStringLiteral("children"),
            QStringLiteral("wifi"),
            QStringLiteral("children"),
            key,
            QStringLiteral("transaction")};
}
} // namespace

class DeviceConnectorEnetsPrivate : public AbstractDeviceConnectorPrivate
{
public:
    using AbstractDeviceConnectorPrivate::AbstractDeviceConnectorPrivate;

    // The settings that went out last and have no outcome yet.
    bool awaitingOutcome = false;
    // Full dotted paths, from SettingsRoot, of the settings sent with a non-empty value.
    QStringList sentPaths;
    // The root transaction id read before sending; markTransactions writes only while the tree
    // still carries it.
    QString sentTransactionId;
};

DeviceConnectorEnets::DeviceConnectorEnets(QObject* parent)
    : AbstractDeviceConnector(*new DeviceConnectorEnetsPrivate(this), parent)
{}

DeviceConnectorEnets::~DeviceConnectorEnets() = default;

void DeviceConnectorEnets::connectDevice()
{
    AbstractDevice* dev = device();
    if (!dev) {
        qCWarning(lcConnectorEnets) << "No device set for connector";
        return;
    }
    // Every settings transaction runs performTransaction; this connector is the observer's
    // context.
    dev->observeTransaction(
        QStringLiteral("settings"), [this](const QVariantMap& tree) { performTransaction(tree); }, this);
    // Connected is set at once; nothing is exchanged with the device first.
    setConnectionState(Types::Connected);
}

void DeviceConnectorEnets::disconnectDevice()
{
    setConnectionState(Types::Disconnected);
}

void DeviceConnectorEnets::performTransaction(const QVariantMap& tree)
{
    AbstractDevice* dev = device();
    if (!dev)
        return;
    // The root's transaction id first: the outcome is written only while it is still the same.
    dev->readTransaction(this, [this, tree](const QVariantMap& transactions) {
        AbstractDevice* current = device();
        if (!current)
            return;
        const QString transactionId = transactionIdOf(transactions);
        current->readValue(
            QStringLiteral("internal.enets.mac"), this, [this, tree, transactionId](const QVariant& mac) {
                Q_D(DeviceConnectorEnets);
                const bool missing = !mac.isValid() || mac.isNull();
                const Outgoing outgoing = gatherSettings(tree, missing ? QString() : mac.toString());
                // Recorded even without a MAC, so that failTransaction below finds the paths; a
                // new sending replaces records that had no outcome yet.
                d->awaitingOutcome = true;
                d->sentPaths = outgoing.paths;
                d->sentTransactionId = transactionId;
                if (missing) {
                    qCWarning(lcConnectorEnets) << "Failed to perform transaction, could not get mac address";
                    // Passing this satisfies the identifier check in markTransactions, so the
                    // paths that are still Pending become "ConfirmationFailed".
                    failTransaction(this);
                    return;
                }
                emit enetsConfigurationChanged(outgoing.settings);
            });
    });
}

DeviceConnectorEnets::Outgoing DeviceConnectorEnets::gatherSettings(const QVariantMap& tree,
                                                                    const QString& mac)
{
    Outgoing outgoing;
    outgoing.settings.insert(QStringLiteral("mac"), mac);
    // Every name goes into settings, empty or not. With wifiFallback, an empty network value is
    // replaced by the one under network.wifi, and the path then points there. Example: no pending
    // network ip but a pending wifi ip V gives addr1 = V and a path ending in
    // network.children.wifi.children.ip.
    const auto take = [&](const QString& name, const QString& group, const QString& key, bool wifiFallback) {
        QString value = pendingTransactionValue(tree, group, key);
        QString path = SettingsRoot + group + QStringLiteral(".children.") + key;
        if (value.isEmpty() && wifiFallback) {
            value = pendingTransactionValue(tree, group, key, wifiKeyPath(key));
            path = SettingsRoot + QStringLiteral("network.children.wifi.children.") + key;
        }
        outgoing.settings.insert(name, value);
        // The manager leaves empty values out of the request.
        if (!value.isEmpty())
            outgoing.paths.append(path);
    };
    const QString network = QStringLiteral("network");
    take(QStringLiteral("addr1"), network, QStringLiteral("ip"), true);
    take(QStringLiteral("dhcp"), network, QStringLiteral("dhcp"), true);
    take(QStringLiteral("gateway"), network, QStringLiteral("gateway"), true);
    // location and the syslog values have no wifi copy, so they are read only from their own
    // group.
    take(QStringLiteral("location"), network, QStringLiteral("location"), false);
    take(QStringLiteral("mask1"), network, QStringLiteral("netmask"), true);
    take(QStringLiteral("syslog"), QStringLiteral("syslog"), QStringLiteral("addr"), false);
    take(QStringLiteral("syslog_port"), QStringLiteral("syslog"), QStringLiteral("port"), false);
    return outgoing;
}

QString DeviceConnectorEnets::pendingTransactionValue(const QVariantMap& tree, const QString& group,
                                                      const QString& key, const QStringList& keyPath)
{
    const QStringList path = keyPath.isEmpty() ? QStringList{QStringLiteral("settings"),
                                                             QStringLiteral("children"),
                                                             group,
                                                             QStringLiteral("children"),
                                                             key,
                                                             QStringLiteral("transaction")}
                                               : keyPath;
    const QVariantMap transaction = MappingHelper::getMap(tree, path);
    // Only an exact "Pending" state yields the value; any other state, or a missing transaction,
    // gives an empty string.
    if (transaction.value(QStringLiteral("state")) != QVariant(Pending))
        return {};
    return transaction.value(QStringLiteral("value")).toString();
}

QString DeviceConnectorEnets::pendingNetworkValue(const QVariantMap& tree, const QString& key)
{
    const QString value = pendingTransactionValue(tree, QStringLiteral("network"), key);
    // The network group comes first, then its wifi copy when that is empty, as take does with
    // wifiFallback.
    return value.isEmpty() ? pendingTransactionValue(tree, QStringLiteral("network"), key, wifiKeyPath(key))
                           : value;
}

QVariantMap DeviceConnectorEnets::transactionStates(const QVariantMap& tree, const QStringList& paths,
                                                    const QString& transactionId, const QString& state)
{
    // A root id that differs from the one read before sending makes the result empty, so nothing
    // is written.
    if (transactionIdOf(tree) != transactionId)
        return {};
    QVariantMap states;
    for (const QString& path : paths) {
        const QStringList transactionPath = MappingHelper::splitPath(path) << QStringLiteral("transaction");
        // Paths whose state already moved on from Pending are left alone.
        if (MappingHelper::getMap(tree, transactionPath).value(QStringLiteral("state")) != QVariant(Pending))
            continue;
        // Builds a sparse tree such as {"deviceData": {"children": {"settings": ... {"ip":
        // {"transaction": {"state": "Confirmed"}}}}}} that holds only the states to change.
        states =
            MappingHelper::setValue(states, QStringList(transactionPath) << QStringLiteral("state"), state);
    }
    return states;
}

void DeviceConnectorEnets::confirmTransaction(const QObject* identifier)
{
    // Both states feed MappingHelper::overallTransactionState, where "ConfirmationFailed" ranks
    // after "Failed" and "Confirmed" after "Success".
    markTransactions(identifier, QStringLiteral("Confirmed"));
}

void DeviceConnectorEnets::failTransaction(const QObject* identifier)
{
    markTransactions(identifier, QStringLiteral("ConfirmationFailed"));
}

void DeviceConnectorEnets::markTransactions(const QObject* identifier, const QString& state)
{
    Q_D(DeviceConnectorEnets);
    // Outcomes for another identifier, or a second outcome for the same sending, are ignored.
    if (identifier != this || !d->awaitingOutcome)
        return;
    AbstractDevice* dev = device();
    if (!dev)
        return;
    d->awaitingOutcome = false;
    // The records are taken and cleared before the update starts, so a repeated call finds
    // nothing.
    const QStringList paths = std::exchange(d->sentPaths, {});
    const QString transactionId = std::exchange(d->sentTransactionId, {});
    // No value went out, so there is nothing to mark.
    if (paths.isEmpty())
        return;
    // Decided and written on the device's thread in one step, so that nothing written since the
    // settings went out is overwritten.
    dev->updateTransaction(
        [paths, transactionId, state](const QVariantMap& tree) {
            return transactionStates(tree, paths, transactionId, state);
        },
        this,
        [transactionId](bool written) {
            // A false result is only logged at debug level.
            if (!written)
                qCDebug(lcConnectorEnets) << "no transaction state written for transaction" << transactionId;
        });
}
