/*
 * Runs device discovery and keeps what it learns, keyed by serial number. The manager owns a peer
 * and a scheduler built on that peer. A discovery answer leads to a get request to the same
 * address. A get answer is merged into the stored record, and discoveredInformationChanged is
 * emitted only when something changed. applyNetworkConfig turns a settings map into protocol
 * properties, checks them, sends them followed by a get, and reports success or failure with the
 * sender attached.
 */
#include "enets/enetsmanager.h"

#include <QHash>
#include <QMap>

#include "enets/enetsconnectionscheduler.h"
#include "enets/enetslogging.h"
#include "enets/enetspeer.h"
#include "enets/enetsprotocol.h"
#include "helpers/warningpace.h"

namespace {
// Answers that carry this address, in any letter case, are ignored at both the discovery and the
// get step.
const QString defaultHardwareAddress = QStringLiteral("02:4F:52:00:02:00");
// One hour, in milliseconds.
constexpr qint64 sharedSerialWarningMs = 3600 * 1000;

bool isDefaultHardwareAddress(const QString& address)
{
    return address.compare(defaultHardwareAddress, Qt::CaseInsensitive) == 0;
}
} // namespace

class EnetsManagerPrivate
{
public:
    void onDiscovered(const EnetsInformation& information);
    void onGet(const EnetsInformation& information);

    EnetsManager* q = nullptr;
    // Keyed by serial number, not by address, so two devices with the same serial share one
    // record.
    QMap<QString, EnetsInformation> information;
    // Serial numbers that two devices answered with: when that was last logged.
    QHash<QString, WarningPace> sharedSerialWarned;
    // Once this many records are held, new serials are dropped, but known serials still update.
    int informationLimit = 10000;
    // One pace for the limit warning across all serials.
    WarningPace informationLimitWarned;
    EnetsPeer* peer = nullptr;
    EnetsConnectionScheduler* scheduler = nullptr;
    // The peer's last report: whether it found an interface to send on.
    bool interfaceUsable = false;
};

void EnetsManagerPrivate::onDiscovered(const EnetsInformation& info)
{
    if (isDefaultHardwareAddress(info.hardwareAddress)) {
        qCDebug(lcEnets).noquote() << "Ignoring device with default hardware address" << info.toString();
        return;
    }
    // Only the address goes back out; the stored record is filled from the get answer, not from
    // this one.
    peer->get(info.hardwareAddress);
    qCDebug(lcEnets).noquote() << "Discovered device" << info.toString();
}

void EnetsManagerPrivate::onGet(const EnetsInformation& info)
{
    if (isDefaultHardwareAddress(info.hardwareAddress)) {
        qCDebug(lcEnets).noquote() << "Ignoring device with default hardware address" << info.toString();
        return;
    }
    auto entry = information.find(info.sn);
    if (entry == information.end()) {
        // Filled from the network: a flood of made-up serial numbers must not grow it for ever.
        if (information.size() >= informationLimit) {
            if (informationLimitWarned.due(60000)) {
                qCWarning(lcEnets).noquote() << "Ignoring device" << info.hardwareAddress
                                             << "with serial number" << EnetsProtocol::printable(info.sn)
                                             << "as discovery keeps" << informationLimit << "devices at most";
            }
            return;
        }
        // Starts as an empty record, so the merge below takes every non-empty field of the answer.
        entry = information.insert(info.sn, EnetsInformation());
    }
    EnetsInformation& stored = entry.value();
    // Compared without regard to case, because the stored address is lower-cased by merge and the
    // incoming one is not.
    if (!stored.hardwareAddress.isEmpty() && !info.hardwareAddress.isEmpty() &&
        stored.hardwareAddress.compare(info.hardwareAddress, Qt::CaseInsensitive) != 0) {
        // Kept by serial number, the two records merge into one; say so, once an hour.
        if (sharedSerialWarned[info.sn].due(sharedSerialWarningMs)) {
            qCWarning(lcEnets).noquote()
                << "Devices" << stored.hardwareAddress << "and" << info.hardwareAddress
                << "answer with the same serial number" << EnetsProtocol::printable(info.sn);
        }
    }
    // No change means no log line and no signal, so repeated identical answers stay quiet.
    if (!EnetsInformation::merge(stored, info))
        return;
    qCInfo(lcEnets).noquote() << "Get response from device" << stored.toString();
    // A copy is emitted, so receivers do not see later changes to the map entry.
    const EnetsInformation copy = stored;
    emit q->discoveredInformationChanged(copy);
}

EnetsManager::EnetsManager(QObject* parent)
    : QObject(parent)
    , d(std::make_unique<EnetsManagerPrivate>())
{
    d->q = this;
    qRegisterMetaType<EnetsInformation>("EnetsInformation");
    // The peer has no parent, so the destructor deletes it. The scheduler is made its child and
    // goes with it.
    d->peer = new EnetsPeer;
    d->scheduler = new EnetsConnectionScheduler(d->peer);
    connect(d->peer, &EnetsPeer::deviceDiscovered, this,
            [this](const EnetsInformation& info) { d->onDiscovered(info); });
    connect(d->peer, &EnetsPeer::getResponseReceived, this,
            [this](const EnetsInformation& info) { d->onGet(info); });
    // applyNetworkConfig refuses while this is false, including before the peer has reported at
    // all.
    connect(d->peer, &EnetsPeer::connected, this, [this] { d->interfaceUsable = true; });
    connect(d->peer, &EnetsPeer::connectionFailed, this, [this] { d->interfaceUsable = false; });
}

EnetsManager::~EnetsManager()
{
    // Stopped before the peer is deleted, so no timeout reaches the peer during teardown.
    d->scheduler->stop();
    // The peer ends its own thread; the scheduler is its child.
    delete d->peer;
}

void EnetsManager::setInformationLimit(int limit)
{
    // Records already held are kept. Lowering the limit below their count only stops new serials.
    d->informationLimit = limit;
}

EnetsPeer* EnetsManager::peer() const
{
    return d->peer;
}

void EnetsManager::startDetection(int min, int max)
{
    d->scheduler->start(min, max);
}

void EnetsManager::removeInformation(const QString& sn)
{
    d->information.remove(sn);
    // The warning pace is dropped with the record, so a later clash on this serial starts from a
    // fresh pace.
    d->sharedSerialWarned.remove(sn);
}

std::optional<EnetsInformation> EnetsManager::information(const QString& sn) const
{
    const auto it = d->information.constFind(sn);
    if (it == d->information.constEnd())
        return std::nullopt;
    // Returned by value, so the caller's copy does not follow later merges.
    return *it;
}

void EnetsManager::setInterfaceFilter(const StringFilter& interfaceFilter)
{
    d->peer->setInterfaceFilter(interfaceFilter);
}

void EnetsManager::applyNetworkConfig(const DeviceEnetsSettings& conf)
{
    // Taken first and passed back in both outcome signals, so the connector that emitted the
    // settings can match the answer. It is null on a direct call.
    QObject* origin = sender();
    const QString mac = conf.value(QStringLiteral("mac")).toString();
    // Without a mac there is no target, so this fails even when no property is set.
    if (mac.isEmpty()) {
        qCWarning(lcEnets)
            << "Cannot apply network configuration, because it is missing the mac address info";
        emit networkConfigApplicationFailed(origin);
        return;
    }

    StringMap properties;
    const QString dhcp = conf.value(QStringLiteral("dhcp")).toString();
    // Any text other than "true", in any case, turns DHCP off: 'TRUE' gives on and 'yes' gives
    // off.
    if (!dhcp.isEmpty())
        properties.insert(QStringLiteral("dhcp"), dhcp.toLower() == QLatin1String("true")
                                                      ? QStringLiteral("on")
                                                      : QStringLiteral("off"));
    for (const char* key : {"addr1", "mask1", "gateway", "syslog", "syslog_port", "location"}) {
        const QString name = QString::fromLatin1(key);
        const QString value = conf.value(name).toString();
        // Empty values are left out of the request.
        if (!value.isEmpty())
            properties.insert(name, value);
    }
    // Neither outcome signal is emitted on this return.
    if (properties.isEmpty())
        return;

    // The peer drops an unsafe request without a word: refuse it here so that the connector
    // hears of the failure.
    if (!EnetsProtocol::isSafeRequest(mac, properties)) {
        qCWarning(lcEnets)
            << "Cannot apply network configuration, because the settings cannot be sent safely";
        emit networkConfigApplicationFailed(origin);
        return;
    }
    // Checked after the safety test, so an unsafe request reports the safety reason instead.
    if (!d->interfaceUsable) {
        qCWarning(lcEnets) << "Cannot apply network configuration, because no network interface is usable";
        emit networkConfigApplicationFailed(origin);
        return;
    }
    d->peer->apply(mac, properties);
    // The follow-up get asks the device to answer, and that answer updates the stored record
    // through onGet.
    d->peer->get(mac);
    // Emitted once the request is handed to the peer; it does not wait for any reply from the
    // device.
    emit networkConfigApplied(origin);
}
