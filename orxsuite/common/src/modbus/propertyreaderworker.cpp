/*
 * Connects to one device over Modbus TCP, confirms by its serial numbers that the peer is the
 * expected device, learns its property list and then keeps those values fresh on a per-property
 * schedule. PropertyReaderWorker is the public QObject and forwards to
 * PropertyReaderWorkerPrivate, which holds the shared state: the list of property records, the
 * config, the schedule, the pending read-back confirmation and one single-shot timer. Control runs
 * initialize(), then the master's connected signal, then onConnected(), identifyPeer() and
 * initializeProperties(), which sets Connected and starts the timer; each timeout runs
 * updateProperties(), which re-arms it. Writes come in as transaction trees, are grouped by their
 * apply property and are reported through propertiesWritten; readTransaction() then makes the
 * written names due for read-back. A shared stop flag and the ConnectionError state make every
 * long loop of blocking Modbus calls give up early.
 */
#include "modbus/propertyreaderworker.h"

#include <algorithm>

#include <QJsonDocument>
#include <QSet>
#include <QTimer>

#include "device/devicekeys.h"
#include "device/mappinghelper.h"
#include "helpers/systemhelper.h"
#include "modbus/identitycandidate.h"
#include "modbus/modbusmutexlocker.h"
#include "modbus/morvathmodbustcpmaster.h"
#include "modbus/morvathpropertycodec.h"
#include "modbus/propertyreaderlogging.h"
#include "modbus/propertyreaderworker_p.h"
#include "modbus/rawdataformatter.h"

using PropertyReaderLogging::loggedValue;

namespace {
// Keys of each record in propertyList; a record starts with only a number after the walk and gains
// name, type, meta, value and next_read once its descriptors are read.
const QString numberKey = QStringLiteral("number");
const QString nameKey = QStringLiteral("name");
const QString typeKey = QStringLiteral("type");
const QString metaKey = QStringLiteral("meta");
const QString valueKey = QStringLiteral("value");
const QString nextReadKey = QStringLiteral("next_read");
// Overwritten on the device with the local user identity once the list is known, and written empty
// again by stop().
const QString userNameProperty = QStringLiteral("IP_UserName");

// The walk writes {0, 0} to this register pair to reset it, then reads it two words at a time: the
// first word is the next listed property number.
constexpr quint16 iteratorRegister = 8002;
constexpr quint16 commandRegister = 8000;
constexpr quint16 startIterationCommand = 0xC275;
// A first word of this value ends the listing.
constexpr quint16 endOfList = 0xFFFF;

// Read together: an alarm is recorded from all four of one update.
const QStringList alarmGroup{QStringLiteral("Alarm"), QStringLiteral("Alarm_Signature"),
                             QStringLiteral("Alarm_Action"), QStringLiteral("Alarm_Msg")};

// A value outside the four named states is logged as its number.
QString stateName(Types::DeviceConnectionState state)
{
    switch (state) {
    case Types::Connecting:
        return QStringLiteral("Connecting");
    case Types::Connected:
        return QStringLiteral("Connected");
    case Types::Disconnected:
        return QStringLiteral("Disconnected");
    case Types::ConnectionError:
        return QStringLiteral("ConnectionError");
    }
    return QString::number(int(state));
}

// Keeps only bytes 0x20 to 0x7E of the Latin-1 form, so control characters and bytes above 0x7E
// are dropped; for example "a\tb" becomes "ab".
QString printableAscii(const QString& str)
{
    const QByteArray latin1 = str.toLatin1();
    QString out;
    out.reserve(latin1.size());
    for (char c : latin1) {
        if (c >= 0x20 && c <= 0x7E)
            out.append(QLatin1Char(c));
    }
    return out;
}

// Characters 1 to 4 of meta are taken as the permission field, and a 'w' or an 'x' anywhere in it
// allows writing; for example "drw--" gives "rw--", which is writable. A meta of one character or
// none gives an empty field and is never writable.
bool isWritable(const QString& meta)
{
    const QString permissions = meta.mid(1, 4);
    return permissions.contains(QLatin1Char('w')) || permissions.contains(QLatin1Char('x'));
}
} // namespace

// Needs a q pointer in scope, so only the Private methods use it; the public methods log through
// objectName() directly.
#define WORKER_LOG(level) level(lcPropertyReader).noquote() << q->objectName()

// The master and the timer are parented to the public object, which therefore owns them; serials
// are checked by isValidSerial unless serialValidator is replaced, and the first confirmation is
// built over the initial list with nothing to confirm.
PropertyReaderWorkerPrivate::PropertyReaderWorkerPrivate(PropertyReaderWorker* q,
                                                         const QVariantList& properties,
                                                         std::shared_ptr<std::atomic<bool>> stopFlag,
                                                         UpdateSchedule::Clock clock)
    : q(q)
    , stopFlag(std::move(stopFlag))
    , master(new MorvathModbusTcpMaster(q))
    , updateTimer(new QTimer(q))
    , propertyList(properties)
    , serialValidator(&PropertyReaderWorker::isValidSerial)
    , confirmation(std::make_unique<TransactionConfirmation>(propertyList))
    , schedule(std::move(clock))
{
    updateTimer->setSingleShot(true);
    // Not early: a pass woken before its reads are due would find nothing to read.
    updateTimer->setTimerType(Qt::PreciseTimer);
    // start(int) in scheduleNextPass sets its own wait each time, so this interval only holds if
    // the timer is started without one.
    updateTimer->setInterval(UpdateSchedule::passPauseMs);
}

// Checked between blocking Modbus calls so that a stop request or a lost connection ends a walk,
// an identity check or a write series early.
bool PropertyReaderWorkerPrivate::cancelled() const
{
    return stopping() || state == Types::ConnectionError;
}

// The change is logged even when the state stays the same; only a real change acts and emits.
// ConnectionError stops the timer and emits error() before deviceStateChanged(); Connected
// schedules a pass unless the timer already runs or the worker was stopped.
void PropertyReaderWorkerPrivate::setState(Types::DeviceConnectionState newState)
{
    WORKER_LOG(qCInfo) << QStringLiteral("change state to: %1").arg(stateName(newState));
    if (newState == state)
        return;
    state = newState;
    if (state == Types::ConnectionError) {
        WORKER_LOG(qCDebug) << "stop timer for property updates";
        updateTimer->stop();
        emit q->error();
    } else if (state == Types::Connected && !updateTimer->isActive() && !stopped) {
        WORKER_LOG(qCDebug) << "start timer for property updates";
        scheduleNextPass();
    }
    emit q->deviceStateChanged(state);
}

// Connected directly to the master's connected signal, so this runs synchronously inside that
// emission and all the reads below block it.
void PropertyReaderWorkerPrivate::onConnected()
{
    if (stopping())
        return;
    if (!identifyPeer()) {
        setState(Types::ConnectionError);
        return;
    }
    WORKER_LOG(qCDebug) << "established connection.";
    initializeProperties();
}

// Both branches emit initialized(), even after a failed walk, which then carries an empty list.
void PropertyReaderWorkerPrivate::initializeProperties()
{
    // The list is walked again or taken as it is: its intervals are looked up afresh.
    intervalsKnown = false;
    if (fastReconnect()) {
        // setState already schedules a pass; scheduleAllPropertiesForUpdate then marks every
        // property due and re-arms the timer at once.
        setState(Types::Connected);
        scheduleAllPropertiesForUpdate();
    } else {
        propertyList.clear();
        if (!fetchProperties()) {
            WORKER_LOG(qCInfo) << "failed to fetch properties from device.";
            setState(Types::ConnectionError);
        } else {
            setState(Types::Connected);
        }
    }
    // Runs after the list is settled; it writes to the device only when the state above ended as
    // Connected.
    initIPUserNameProperty();
    emit q->initialized(RawDataFormatter::formatMetaValue(propertyList),
                        RawDataFormatter::formatValue(propertyList));
}

// Reuses the existing list only if it is non-empty and its stored Version record matches what
// matchesRemote reads from the peer; findProperty returns an empty map when there is no Version
// record.
bool PropertyReaderWorkerPrivate::fastReconnect()
{
    if (propertyList.isEmpty())
        return false;
    const QVariantMap version = findProperty(DevicePropertyText::Version);
    if (IdentityCandidate(version, IdentityCandidate::acceptAll).matchesRemote(master)) {
        WORKER_LOG(qCInfo) << "Fast-tracking device reconnect, as identical version was read from peer:"
                           << version.value(valueKey).toString();
        return true;
    }
    WORKER_LOG(qCInfo) << "Skip fast init, because the peers version property differs, "
                       << "or could not be read at expected register.";
    return false;
}

// Returns true only when a serial candidate is confirmed on the peer. Stored serials are checked
// first at their stored property numbers; if none matches there and the stored Version still
// matches, the peer counts as a different device. Otherwise the numbers may have moved, so the
// property list is walked to find the candidates' current numbers and they are checked again.
bool PropertyReaderWorkerPrivate::identifyPeer()
{
    // A stored serial that no device can have proves nothing: it counts as missing.
    auto storedCandidate = [this](const QString& name) {
        QVariantMap record = findProperty(name);
        if (!record.isEmpty() && !serialValidator(record.value(valueKey)))
            record.clear();
        return IdentityCandidate(record, serialValidator);
    };
    QList<IdentityCandidate> candidates{storedCandidate(DevicePropertyText::PcbSn),
                                        storedCandidate(DevicePropertyText::DevSn)};
    // With neither stored serial usable, both candidates take the serial from the connection
    // parameters, accept any value and have no number yet, so only the walk below can place them.
    const bool walkOnly = candidates.at(0).isEmpty() && candidates.at(1).isEmpty();
    if (walkOnly) {
        candidates = {IdentityCandidate({{nameKey, DevicePropertyText::PcbSn}, {valueKey, serialNumber}},
                                        IdentityCandidate::acceptAll),
                      IdentityCandidate({{nameKey, DevicePropertyText::DevSn}, {valueKey, serialNumber}},
                                        IdentityCandidate::acceptAll)};
    } else {
        // The connection serial must equal at least one stored serial, or the peer is rejected
        // before any read.
        const bool stored =
            std::any_of(candidates.cbegin(), candidates.cend(),
                        [this](const IdentityCandidate& c) { return c.matchesValue(serialNumber); });
        if (!stored) {
            WORKER_LOG(qCWarning) << "peer identified a different device, because of serial mismatch";
            return false;
        }
        for (const IdentityCandidate& candidate : qAsConst(candidates)) {
            if (cancelled())
                return false;
            if (candidate.matchesRemote(master)) {
                WORKER_LOG(qCInfo) << "peer identified as reconnecting device - serial numbers match";
                return true;
            }
        }
        if (cancelled())
            return false;
        // Reached only when no stored serial matched at its stored number: a matching Version
        // means the layout is unchanged, so the serial itself differs.
        if (IdentityCandidate(findProperty(DevicePropertyText::Version), IdentityCandidate::acceptAll)
                .matchesRemote(master)) {
            WORKER_LOG(qCWarning)
                << "peer identified as different device - version numbers do not match (device might have "
                   "been updated).";
            return false;
        }
    }

    int found = 0;
    QVariantList scratch;
    // The walk stops as soon as every candidate has its number; scratch only takes the listed
    // numbers and is dropped afterwards, so propertyList is left untouched.
    const bool walked = fetchPropertyNumbers(scratch, [&](ushort n) {
        bool ignored = false;
        // The error flag of the name read is not checked here; the name is only compared against
        // the candidates' names.
        const QString name = master->readPropertyName(n, &ignored);
        for (IdentityCandidate& candidate : candidates) {
            if (!candidate.isEmpty() && candidate.property.value(nameKey).toString() == name) {
                candidate.property.insert(numberKey, int(n));
                WORKER_LOG(qCDebug) << QStringLiteral("PropertyNumber for %1 changed to %2").arg(name).arg(n);
                ++found;
                break;
            }
        }
        return found == candidates.size();
    });
    // fetchPropertyNumbers returns true with a predicate only when the predicate returned true
    // before the end of the list, so walked means every candidate was counted as found.
    if (walked) {
        for (const IdentityCandidate& candidate : qAsConst(candidates)) {
            if (cancelled())
                break;
            if (candidate.matchesRemote(master)) {
                WORKER_LOG(qCInfo)
                    << "peer identified as same device, serial matches with connection parameters";
                return true;
            }
        }
    }
    // Reached when the walk failed or stopped early, or when no candidate matched at its new
    // number.
    WORKER_LOG(qCWarning) << "device is not the same, because no DEV_SN and PCB_SN can not be fetched";
    return false;
}

// A walk without a predicate fills propertyList with numbers and readPropertyDescriptions
// completes each record; a failure in either step leaves the list empty.
bool PropertyReaderWorkerPrivate::fetchProperties()
{
    if (!fetchPropertyNumbers(propertyList, {}) || !readPropertyDescriptions()) {
        propertyList.clear();
        return false;
    }
    // Reached after a successful walk that listed no addressable number; the list is already empty
    // then.
    if (propertyList.isEmpty()) {
        WORKER_LOG(qCInfo) << "The device listed no property: walk failed";
        return false;
    }
    WORKER_LOG(qCInfo) << QStringLiteral("fetched %1 properties from device.").arg(propertyList.size());
    return true;
}

// Appends one record holding only the number for each addressable listed property. Without a
// predicate it returns true at the end of the list; with one it returns true only when the
// predicate accepts a number, and false at the end of the list. Duplicates, too many entries, a
// short read, cancellation or a failed lock fail the whole walk.
bool PropertyReaderWorkerPrivate::fetchPropertyNumbers(QVariantList& list,
                                                       const std::function<bool(ushort)>& predicate)
{
    // The lock is held for the whole walk, so other Modbus users cannot move the device's iterator
    // in between; the callback lets waiting for it end on cancellation.
    ModbusMutexLocker locker(master, [this] { return cancelled(); });
    if (!locker.isLocked())
        return false;
    // A device that refuses to start its iterator would list nothing, not an empty list.
    bool resetError = false;
    master->writeMultipleRegisters(iteratorRegister, {0, 0}, &resetError);
    bool startError = resetError;
    if (!resetError)
        master->writeMultipleRegisters(commandRegister, {startIterationCommand, 10}, &startError);
    if (startError) {
        WORKER_LOG(qCInfo) << "The device refused to start its property list: walk failed";
        return false;
    }

    QSet<quint16> seen;
    bool warnedUnaddressable = false;
    // listed counts every entry read, including skipped unaddressable ones, so the cap also ends a
    // device that never returns the end marker.
    for (int listed = 0;; ++listed) {
        if (cancelled()) {
            WORKER_LOG(qCInfo)
                << "abort fetching available property numbers, because of erroneous connection.";
            return false;
        }
        if (listed >= PropertyReaderWorker::maxListedNumbers) {
            WORKER_LOG(qCWarning) << "The device lists more property numbers than it can have: walk failed";
            return false;
        }
        bool error = false;
        // Only the size of the result is checked; the error flag is not.
        const QVector<quint16> pair = master->readHoldingRegisters(iteratorRegister, 2, &error);
        if (pair.size() != 2) {
            QString registers;
            // QDebug streams the vector into a string for the log line.
            QDebug(&registers) << pair;
            WORKER_LOG(qCInfo) << "Reading the devices iterator returned invalid result:"
                               << registers.trimmed();
            return false;
        }
        const quint16 number = pair.at(0);
        if (number == endOfList)
            return !predicate;
        if (seen.contains(number)) {
            WORKER_LOG(qCWarning) << "The device lists property" << number << "twice: walk failed";
            return false;
        }
        seen.insert(number);
        // Unaddressable numbers are still recorded in seen, so a repeated one also fails the walk;
        // the warning is logged only once per walk.
        if (!PropertyReaderWorker::isAddressable(number)) {
            if (!warnedUnaddressable)
                WORKER_LOG(qCWarning) << "Left out property" << number
                                      << "and any other from 32768 on: they have no registers of their own";
            warnedUnaddressable = true;
            continue;
        }
        // The number is stored as a double, the form it also takes after a round trip through
        // JSON; readers convert it with toUInt or toInt.
        list.append(QVariantMap{{numberKey, double(number)}});
        // Returning here leaves the device's iterator in the middle of its list; the next walk
        // resets it first.
        if (predicate && predicate(number))
            return true;
    }
}

// Reads name, type and meta for every record, since any failure makes the caller clear the list;
// the initial value is read too, but its error is ignored and it may stay invalid. next_read is
// only for display: start plus the interval, so an interval of -1 shows one millisecond before
// start.
bool PropertyReaderWorkerPrivate::readPropertyDescriptions()
{
    const QDateTime start = QDateTime::currentDateTimeUtc();
    const qint64 startTime = schedule.now();
    for (int i = 0; i < propertyList.size(); ++i) {
        if (cancelled())
            return false;
        QVariantMap record = propertyList.at(i).toMap();
        const quint16 number = quint16(record.value(numberKey).toUInt());
        bool nameError = false;
        bool typeError = false;
        bool metaError = false;
        const QString name = master->readPropertyName(number, &nameError);
        const QString type = master->readPropertyType(number, &typeError);
        const QString meta = master->readPropertyMeta(number, &metaError);
        if (nameError || typeError || metaError) {
            WORKER_LOG(qCWarning) << "Could not Read Property:" << number << "The following data failed: \n"
                                  << "Name: " << nameError << "Type: " << typeError << "Meta: " << metaError;
            return false;
        }
        record.insert(nameKey, name);
        record.insert(typeKey, type);
        record.insert(metaKey, meta);
        record.insert(nextReadKey, start.addMSecs(updateInterval(name)));
        bool ignored = false;
        record.insert(valueKey, master->readProperty(number, meta, &ignored));
        propertyList[i] = record;
    }
    // Names are known only now, so the cached intervals and alarm flags are computed again for the
    // new list.
    intervalsKnown = false;
    refreshIntervals();
    // startTime was taken from the schedule's clock before the first read, so each property's
    // first interval counts from the start of this walk.
    schedule.readAllAt(startTime);
    return true;
}

// Only the first record with exactly this name is changed; the identity is reduced to printable
// ASCII and cut to 32 characters. The local value is set even when the device is not written.
void PropertyReaderWorkerPrivate::initIPUserNameProperty()
{
    for (int i = 0; i < propertyList.size(); ++i) {
        QVariantMap record = propertyList.at(i).toMap();
        if (record.value(nameKey).toString() != userNameProperty)
            continue;
        const QString identity = printableAscii(SystemHelper::userIdentity()).left(32);
        record.insert(valueKey, identity);
        propertyList[i] = record;
        if (state == Types::Connected && !stopping())
            q->writeProperty(userNameProperty, identity);
        return;
    }
}

// Names match case-insensitively and the first match wins; an empty map means there is no such
// property, which hasProperty relies on.
QVariantMap PropertyReaderWorkerPrivate::findProperty(const QString& name) const
{
    for (const QVariant& property : propertyList) {
        const QVariantMap record = property.toMap();
        if (record.value(nameKey).toString().compare(name, Qt::CaseInsensitive) == 0)
            return record;
    }
    return {};
}

bool PropertyReaderWorkerPrivate::hasProperty(const QString& name) const
{
    return !findProperty(name).isEmpty();
}

// Expects config to map a property name to {"config": {key: value}}; when any level is missing or
// not map-like the result is an invalid QVariant.
QVariant PropertyReaderWorkerPrivate::propertyConfigValue(const QString& name, const QString& key) const
{
    if (!config.contains(name) || !MappingHelper::isMapLike(config.value(name)))
        return {};
    const QVariantMap entry = config.value(name).toMap();
    if (!entry.contains(QStringLiteral("config")) ||
        !MappingHelper::isMapLike(entry.value(QStringLiteral("config"))))
        return {};
    return entry.value(QStringLiteral("config")).toMap().value(key);
}

// Returns a read interval in milliseconds, or -1 when none is set. Version is always read every
// 25000 ms, whatever the config says. PcbSn and DevSn take the shorter of the two configured
// intervals when the sibling is listed: with 60000 for PcbSn and 30000 for DevSn, both read every
// 30000; an unset interval takes the sibling's.
int PropertyReaderWorkerPrivate::updateInterval(const QString& name) const
{
    const QString intervalKey = QStringLiteral("interval");
    QVariant own = propertyConfigValue(name, intervalKey);
    auto isSet = [](const QVariant& value) {
        return value.isValid() && !value.isNull();
    };
    // Compared with exact case, unlike the serial names below.
    if (name == DevicePropertyText::Version)
        return 25000;
    const bool pcb = name.compare(DevicePropertyText::PcbSn, Qt::CaseInsensitive) == 0;
    const bool dev = name.compare(DevicePropertyText::DevSn, Qt::CaseInsensitive) == 0;
    const QString siblingName = pcb ? DevicePropertyText::DevSn : DevicePropertyText::PcbSn;
    if ((pcb || dev) && hasProperty(siblingName)) {
        const QVariant sibling = propertyConfigValue(siblingName, intervalKey);
        if (!isSet(own) || (isSet(sibling) && sibling.toInt() < own.toInt()))
            own = sibling;
    }
    return isSet(own) ? own.toInt() : -1;
}

// Unaddressable records give an invalid value without any bus access. hasImage is set for valid
// values whose meta does not start with 's', and image then holds the raw 32-bit word that the
// read-back check compares.
QVariant PropertyReaderWorkerPrivate::readPropertyValue(const QVariantMap& record, bool* error,
                                                        quint32* image, bool* hasImage)
{
    const QString name = record.value(nameKey).toString();
    const QString meta = record.value(metaKey).toString();
    const int number = record.value(numberKey).toInt();
    bool readError = false;
    quint32 raw = 0;
    const QVariant value = PropertyReaderWorker::isAddressable(uint(number))
        ? master->readProperty(quint16(number), meta, &readError, &raw)
        : QVariant();
    *hasImage = value.isValid() && !meta.startsWith(QLatin1Char('s'));
    *image = raw;
    WORKER_LOG(qCDebug) << QStringLiteral("Property %1(#%2) read from device:").arg(name).arg(number)
                        << loggedValue(name, value);
    // An undecodable descriptor also raises the flag; only a lost connection is a transport failure.
    *error = readError && state != Types::Connected;
    if (*error) {
        WORKER_LOG(qCInfo)
            << QStringLiteral("Property %1(#%2) could not be read from device!").arg(name).arg(number);
        return {};
    }
    return value;
}

// Used on fast reconnect: every property is due at once, and flushPending makes the next emitted
// update carry the flush flag.
void PropertyReaderWorkerPrivate::scheduleAllPropertiesForUpdate()
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (QVariant& property : propertyList) {
        QVariantMap record = property.toMap();
        record.insert(nextReadKey, now);
        property = record;
    }
    refreshIntervals();
    schedule.makeAllDue();
    flushPending = true;
    scheduleNextPass();
}

// The cached intervals stand while intervalsKnown holds and the schedule still has one slot per
// record; setConfig, initializeProperties and readPropertyDescriptions clear intervalsKnown.
// inAlarmGroup is indexed like propertyList.
void PropertyReaderWorkerPrivate::refreshIntervals()
{
    if (intervalsKnown && schedule.size() == propertyList.size())
        return;
    QVector<int> intervals(propertyList.size());
    inAlarmGroup.resize(propertyList.size());
    for (int i = 0; i < propertyList.size(); ++i) {
        const QString name = propertyList.at(i).toMap().value(nameKey).toString();
        intervals[i] = updateInterval(name);
        inAlarmGroup[i] = alarmGroup.contains(name);
    }
    schedule.setIntervals(intervals);
    intervalsKnown = true;
}

// Nothing is scheduled unless the state is Connected and the worker neither stopped nor is
// stopping.
void PropertyReaderWorkerPrivate::scheduleNextPass()
{
    if (state != Types::Connected || stopped || stopping())
        return;
    refreshIntervals();
    // Asleep until the next read is due: a pending read-back at once, else the earliest property
    // with an interval; none of them, and the next change of the config or a read-back wakes it.
    const qint64 wait = schedule.nextWait(!confirmation->isEmpty());
    // A negative wait means nothing is due at any time, so the timer is left stopped.
    if (wait < 0) {
        updateTimer->stop();
        return;
    }
    updateTimer->start(int(wait));
}

// Picks the due properties first and reads them afterwards, so one value read during the pass
// cannot change what is due. Names waiting for read-back are always due, and any due alarm
// property makes all four alarm properties due. Values read in the pass are emitted together, and
// read-back results are emitted as one report.
void PropertyReaderWorkerPrivate::updateProperties()
{
    if (state == Types::ConnectionError) {
        WORKER_LOG(qCInfo) << "Skipped property updated, because of erroneous connection.";
        return;
    }
    if (stopped || stopping())
        return;
    updateTimer->stop();
    const qint64 now = schedule.now();
    QDateTime wallNow;
    QVariantList read;
    QVariantMap report;
    // flush is true when a flush was pending or any read-back settles in this pass.
    bool flush = flushPending;

    refreshIntervals();
    QVector<bool> due(propertyList.size(), false);
    bool alarmDue = false;
    for (int i = 0; i < propertyList.size(); ++i) {
        const QVariantMap record = propertyList.at(i).toMap();
        if (!confirmation->isEmpty() && confirmation->contains(record.value(nameKey).toString())) {
            due[i] = true;
        } else {
            due[i] = schedule.isDue(i, now);
        }
        alarmDue = alarmDue || (due[i] && inAlarmGroup.at(i));
    }
    if (alarmDue) {
        for (int i = 0; i < propertyList.size(); ++i)
            due[i] = due[i] || inAlarmGroup.at(i);
    }

    // The loop stops as soon as the connection drops or a stop is requested; the properties not
    // reached stay due.
    for (int i = 0; i < propertyList.size() && state == Types::Connected && !stopping(); ++i) {
        if (!due.at(i))
            continue;
        QVariantMap record = propertyList.at(i).toMap();
        const QString name = record.value(nameKey).toString();
        const bool pending = !confirmation->isEmpty() && confirmation->contains(name);
        bool error = false;
        quint32 image = 0;
        bool hasImage = false;
        const QVariant value = readPropertyValue(record, &error, &image, &hasImage);
        // A transport failure leaves the schedule unmarked, so the property stays due for the next
        // pass.
        if (error)
            continue;
        // Marked with the time taken at the start of the pass, so each interval counts from the
        // pass and not from the single read.
        schedule.markRead(i, now);
        // The wall clock only for display: the schedule runs on its own clock.
        if (!wallNow.isValid())
            wallNow = QDateTime::currentDateTimeUtc();
        record.insert(nextReadKey, wallNow.addMSecs(schedule.interval(i)));
        if (!value.isValid()) {
            // A refusal or a value that cannot be decoded: the last good value stays, and a
            // pending read-back fails, as nothing was read.
            propertyList[i] = record;
            if (pending) {
                report.insert(name, TransactionStateText::ConfirmationFailed);
                confirmation->remove(name);
            }
            continue;
        }
        record.insert(valueKey, value);
        propertyList[i] = record;
        read.append(record);
        if (pending) {
            // Strings are settled by value only; other types also pass their raw word.
            report.insert(name, confirmation->settle(record, value, hasImage ? &image : nullptr));
            flush = true;
        }
    }

    if (!read.isEmpty()) {
        qCDebug(lcPropertyReader).noquote() << QStringLiteral("Updated %1 properties").arg(read.size());
        // Cleared only when something was emitted, so a pending flush carries over to the next
        // pass that reads a value.
        flushPending = false;
        emit q->updated(RawDataFormatter::formatValue(read), flush);
    }
    if (!report.isEmpty())
        emit q->transactionReportAvailable(report);
    // Closes the pass on the schedule before the next wait is computed from it.
    schedule.endPass();
    scheduleNextPass();
}

// Collects name to value for each property under deviceData.children.properties.children whose
// transaction state equals wanted; values become strings here, and writeProperty's encoding
// converts them back.
QVariantMap PropertyReaderWorkerPrivate::transactionValues(const QVariantMap& tree,
                                                           const QString& wanted) const
{
    const QVariantMap children =
        MappingHelper::getMap(tree, QStringList{QStringLiteral("deviceData"), QStringLiteral("children"),
                                                QStringLiteral("properties"), QStringLiteral("children")});
    QVariantMap values;
    for (auto it = children.cbegin(); it != children.cend(); ++it) {
        const QVariantMap transaction = it.value().toMap().value(QStringLiteral("transaction")).toMap();
        if (transaction.value(QStringLiteral("state")).toString() == wanted)
            values.insert(it.key(), transaction.value(valueKey).toString());
    }
    return values;
}

// The master's error sets ConnectionError, each timer timeout runs one pass, and connected runs
// onConnected directly in the emitting thread.
PropertyReaderWorker::PropertyReaderWorker(const QVariantList& properties,
                                           std::shared_ptr<std::atomic<bool>> stopFlag,
                                           std::function<qint64()> monotonicClock, QObject* parent)
    : QObject(parent)
    , d(std::make_unique<PropertyReaderWorkerPrivate>(this, properties, std::move(stopFlag),
                                                      std::move(monotonicClock)))
{
    connect(d->master, &ModbusTcpMaster::error, this, &PropertyReaderWorker::handleConnectionError);
    connect(d->updateTimer, &QTimer::timeout, this, &PropertyReaderWorker::updateProperties);
    connect(
        d->master, &ModbusTcpMaster::connected, this, [this] { d->onConnected(); }, Qt::DirectConnection);
}

PropertyReaderWorker::~PropertyReaderWorker() = default;

void PropertyReaderWorker::abortConnection()
{
    d->master->abort();
}

Types::DeviceConnectionState PropertyReaderWorker::state() const
{
    return d->state;
}

QVariantList PropertyReaderWorker::propertyList() const
{
    return d->propertyList;
}

// Accepts a serial that is non-empty after trimming and is not SerialNotSet in any case; for
// example "  " is rejected.
bool PropertyReaderWorker::isValidSerial(const QVariant& serial)
{
    const QString text = serial.toString().trimmed();
    return !text.isEmpty() && text.compare(DevicePropertyText::SerialNotSet, Qt::CaseInsensitive) != 0;
}

// Connecting is set first, so an invalid serial still emits the Connecting change, then
// ConnectionError and error(). Clearing stopped lets a stopped worker schedule passes again; the
// outcome of the connection arrives later through the master's connected or error signal.
void PropertyReaderWorker::initialize(const QString& sn, const QString& remoteAddress, ushort port)
{
    d->setState(Types::Connecting);
    if (!d->serialValidator(sn)) {
        d->setState(Types::ConnectionError);
        qCInfo(lcPropertyReader).noquote() << objectName() << "Cannot connect - serial is invalid";
        return;
    }
    d->serialNumber = sn;
    d->stopped = false;
    qCDebug(lcPropertyReader).noquote() << objectName() << "Init modbus connection to host on port" << port;
    d->master->setObjectName(QStringLiteral("ModbusMaster %1(%2)").arg(remoteAddress, sn));
    d->master->connectToHost(remoteAddress, port);
}

// Only config.properties.children is kept, and it must be map-like; identical settings return
// without a signal or rescheduling.
void PropertyReaderWorker::setConfig(const QVariantMap& config)
{
    const QVariant properties = config.value(QStringLiteral("properties"));
    if (!MappingHelper::isMapLike(properties) || !properties.toMap().contains(QStringLiteral("children")) ||
        !MappingHelper::isMapLike(properties.toMap().value(QStringLiteral("children")))) {
        qCInfo(lcPropertyReader).noquote()
            << objectName() << "could not set property config, data is invalid or incomplete.";
        return;
    }
    const QVariantMap settings = properties.toMap().value(QStringLiteral("children")).toMap();
    if (settings == d->config)
        return;
    d->config = settings;
    d->intervalsKnown = false;
    qCDebug(lcPropertyReader).noquote()
        << objectName()
        << "set property config:" << QJsonDocument::fromVariant(settings).toJson(QJsonDocument::Compact);
    emit configChanged(config);
    // A property that has an interval now, or a shorter one, may be due before the next pass.
    d->scheduleNextPass();
}

// Only transactions in the Pending state are written; with none, no propertiesWritten is emitted.
void PropertyReaderWorker::writeTransaction(const QVariantMap& tree)
{
    const QVariantMap pending = d->transactionValues(tree, TransactionStateText::Pending);
    if (pending.isEmpty())
        return;
    // All listed names are passed so that applyGroups can find every apply property.
    QStringList names;
    names.reserve(d->propertyList.size());
    for (const QVariant& property : qAsConst(d->propertyList))
        names.append(property.toMap().value(nameKey).toString());
    writeGroups(applyGroups(names, pending));
}

// Each name ending in ApplySuffix gives a prefix, and each pending key goes to the longest prefix
// it starts with, ignoring case; a key with no prefix forms a group named after itself. The apply
// property's own name starts with its prefix, so it lands in that group too.
QMap<QString, QVariantMap> PropertyReaderWorker::applyGroups(const QStringList& propertyNames,
                                                             const QVariantMap& pending)
{
    QStringList prefixes;
    for (QString name : propertyNames) {
        if (name.endsWith(DevicePropertyText::ApplySuffix, Qt::CaseInsensitive))
            prefixes.append(name.remove(DevicePropertyText::ApplySuffix, Qt::CaseInsensitive));
    }
    prefixes.sort();
    QMap<QString, QVariantMap> groups;
    for (auto it = pending.cbegin(); it != pending.cend(); ++it) {
        // The longest prefix: "CareFilter_Interval" belongs to "CareFilter", not to "Care".
        QString group = it.key();
        int longest = -1;
        for (const QString& prefix : qAsConst(prefixes)) {
            if (prefix.size() > longest && it.key().startsWith(prefix, Qt::CaseInsensitive)) {
                group = prefix;
                longest = prefix.size();
            }
        }
        groups[group].insert(it.key(), it.value());
    }
    return groups;
}

// Groups are written in the key order of the QMap; each pending key is in exactly one group, so
// merging the reports loses no entry. One signal carries the results of all groups.
void PropertyReaderWorker::writeGroups(const QMap<QString, QVariantMap>& groups)
{
    QVariantMap total;
    for (auto it = groups.cbegin(); it != groups.cend(); ++it) {
        const QVariantMap report = writeGroup(it.key(), it.value());
        for (auto entry = report.cbegin(); entry != report.cend(); ++entry)
            total.insert(entry.key(), entry.value());
    }
    emit propertiesWritten(total);
}

// applyName takes the device's own spelling, as findProperty ignores case; a group without an
// apply property is written as it is. Any value given for the apply property itself is dropped, as
// it is always written as 1.
QVariantMap PropertyReaderWorker::writeGroup(const QString& groupName, const QVariantMap& properties)
{
    const QString applyName =
        d->findProperty(groupName + DevicePropertyText::ApplySuffix).value(nameKey).toString();
    QVariantMap members = properties;
    if (!applyName.isEmpty())
        members.remove(applyName);
    QVariantMap report = writeProperties(members);
    if (applyName.isEmpty())
        return report;
    // The device applies what it holds: the apply property goes after the values it applies.
    const bool applied = !d->cancelled() && writeProperty(applyName, 1);
    report.insert(applyName, applied);
    // A failed apply marks every entry of the group as failed, the apply property included, even
    // when its values were written.
    if (!applied) {
        qCDebug(lcPropertyReader).noquote()
            << objectName() << "Writing the apply property for " << groupName
            << " failed. Therefor all properties of this group will be reported as failure.";
        for (auto it = report.begin(); it != report.end(); ++it)
            it.value() = false;
    }
    return report;
}

// Properties are written in the key order of the QMap, so alphabetically by name.
QVariantMap PropertyReaderWorker::writeProperties(QVariantMap& properties)
{
    // After a transport failure nothing more is sent: each write would wait out its whole budget
    // before the reconnect. What is left is reported not written.
    QVariantMap report;
    for (auto it = properties.cbegin(); it != properties.cend(); ++it)
        report.insert(it.key(), !d->cancelled() && writeProperty(it.key(), it.value()));
    return report;
}

// Returns true only when the device accepted the write. The record must match the name exactly and
// have both meta and a number; a stopped worker writes nothing.
bool PropertyReaderWorker::writeProperty(const QString& propertyName, const QVariant& value)
{
    QVariantMap record;
    for (const QVariant& property : qAsConst(d->propertyList)) {
        const QVariantMap candidate = property.toMap();
        if (candidate.value(nameKey).toString() == propertyName &&
            !candidate.value(metaKey).toString().isEmpty() && candidate.contains(numberKey)) {
            record = candidate;
            break;
        }
    }
    if (record.isEmpty() || d->stopped)
        return false;
    const QString meta = record.value(metaKey).toString();
    const uint number = record.value(numberKey).toUInt();
    if (!isAddressable(number)) {
        qCWarning(lcPropertyReader).noquote() << objectName() << "Cannot write property" << propertyName
                                              << "as its number" << number << "has no registers of its own";
        return false;
    }
    if (!isWritable(meta)) {
        qCWarning(lcPropertyReader).noquote()
            << objectName()
            << QStringLiteral("Cannot write property %1 due to missing permissions. Meta is: %2")
                   .arg(propertyName, meta);
        return false;
    }
    // The first character of meta selects the encoding: 's' writes a string, every other type is
    // encoded into one 32-bit word.
    const QChar letter = meta.at(0);
    const QString shown = propertyName.contains(QLatin1String("password"), Qt::CaseInsensitive)
                              ? QStringLiteral("***")
                              : value.toString();
    if (letter == QLatin1Char('s')) {
        qCInfo(lcPropertyReader).noquote()
            << objectName()
            << QStringLiteral("Write property %1(#%2; type s) with string value: %3")
                   .arg(propertyName)
                   .arg(number)
                   .arg(shown);
        bool error = false;
        d->master->writePropertyString(quint16(number), value.toString(), &error);
        return !error;
    }
    if (!QStringLiteral("dpEtxcbTuIfFC").contains(letter)) {
        qCWarning(lcPropertyReader).noquote()
            << objectName()
            << QStringLiteral(
                   "Cannot write property %1, because value for property type '%2' is not write enabled.")
                   .arg(propertyName, letter);
    } else if ((letter == QLatin1Char('c') || letter == QLatin1Char('x')) && value.toString().isEmpty()) {
        // An empty value for type 'c' or 'x' is refused before encoding.
        qCWarning(lcPropertyReader).noquote()
            << objectName()
            << QStringLiteral(
                   "Cannot write property %1, because value for property of type 'c' cannot be converted "
                   "to char.")
                   .arg(propertyName);
        return false;
    }
    quint32 v = 0;
    // encode turns the value into the 32-bit word for meta; a failed conversion sends nothing.
    if (!MorvathPropertyCodec::encode(meta, value, &v)) {
        qCInfo(lcPropertyReader).noquote()
            << objectName()
            << QStringLiteral(
                   "Cannot write property %1, because value conversion for property type '%2' failed.")
                   .arg(propertyName, letter);
        return false;
    }
    const bool secret = propertyName.contains(QLatin1String("password"), Qt::CaseInsensitive);
    qCInfo(lcPropertyReader).noquote()
        << objectName()
        << QStringLiteral("Write property %1(#%2; type: %3) with numerical value: %4 | Hex: %5 | Bin: %6")
               .arg(propertyName)
               .arg(number)
               .arg(letter)
               .arg(secret ? QStringLiteral("***") : value.toString())
               .arg(secret ? QStringLiteral("***") : QString::number(v, 16))
               .arg(secret ? QStringLiteral("***") : QString::number(v, 2));
    bool error = false;
    // Each property owns two registers starting at twice its number, low word first: property 100
    // with word 0x00012345 writes 0x2345 to register 200 and 0x0001 to register 201.
    d->master->writeMultipleRegisters(quint16(number * 2), {quint16(v & 0xFFFF), quint16(v >> 16)}, &error);
    return !error;
}

// Replaces any earlier confirmation with the values whose transaction state is Success, so only
// the latest transaction is checked.
void PropertyReaderWorker::readTransaction(const QVariantMap& tree)
{
    d->confirmation = std::make_unique<TransactionConfirmation>(
        d->propertyList, d->transactionValues(tree, TransactionStateText::Success));
    // A name the device does not list can never be read back.
    const QStringList unlisted = d->confirmation->takeUnlisted();
    if (!unlisted.isEmpty()) {
        QVariantMap report;
        for (const QString& name : unlisted)
            report.insert(name, TransactionStateText::ConfirmationFailed);
        qCInfo(lcPropertyReader).noquote()
            << objectName() << "No property to read back for" << unlisted.join(QStringLiteral(", "));
        emit transactionReportAvailable(report);
    }
    // With read-backs pending, the next pass is scheduled at once.
    d->scheduleNextPass();
}

void PropertyReaderWorker::initializeProperties()
{
    d->initializeProperties();
}

void PropertyReaderWorker::initIPUserNameProperty()
{
    d->initIPUserNameProperty();
}

void PropertyReaderWorker::updateProperties()
{
    d->updateProperties();
}

void PropertyReaderWorker::scheduleAllPropertiesForUpdate()
{
    d->scheduleAllPropertiesForUpdate();
}

// The timer stops first so that no pass runs in between; the user name is cleared while stopped is
// still false, since writeProperty refuses once it is set.
void PropertyReaderWorker::stop()
{
    d->updateTimer->stop();
    writeProperty(userNameProperty, QString());
    // A reader that stopped holds no connection: a device has few of them, and it may be found
    // again by another reader.
    d->stopped = true;
    d->master->close();
}

QString PropertyReaderWorker::filterPrintableAscii(const QString& str)
{
    return printableAscii(str);
}

// setState emits error() as well, unless the state was already ConnectionError.
void PropertyReaderWorker::handleConnectionError(QAbstractSocket::SocketError error)
{
    qCWarning(lcPropertyReader).noquote() << objectName() << "connection error occured:" << error;
    d->setState(Types::ConnectionError);
}
