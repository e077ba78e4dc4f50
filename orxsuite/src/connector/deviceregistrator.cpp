/*
 * Registers one device with the cloud in steps driven by callbacks. registerThing() reads the
 * stored cloud id and, when there is none, the serial, reference and name, then sends the register
 * request. The cloud's registered signal for this device's uuid makes connectAndSendMeta() store
 * the id and send the meta. configChanged makes storeConfigAndwriteData() write the configuration
 * and send every value. finished() marks the end and deletes the registrator, a child of its
 * device, while the private flags keep attempts from overlapping or repeating.
 */
#include "deviceregistrator.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QPointer>
#include <QUuid>

#include "device/device.h"
#include "device/deviceread.h"
#include "device/mappinghelper.h"
#include "legacycloudmanager.h"

Q_LOGGING_CATEGORY(lcDeviceRegister, "orx.device.register")

class DeviceRegistratorPrivate
{
public:
    static qint64 timeoutFromEnvironment();

    QPointer<LegacyCloudManager> cloud;
    Device* device = nullptr;
    // Monotonic, so that a step of the wall clock cannot block registrations; invalid before the
    // first attempt.
    QElapsedTimer lastAttempt;
    qint64 timeout = 0; // seconds
    bool done = false;  // finished() was emitted
    // A register request is out: no second one until it is answered (or long overdue).
    bool registering = false;
    QElapsedTimer registerSent;
    // The cloud id is stored: the rest of the registration is under way.
    bool registered = false;
};

namespace {
// Longer than any request lives in the REST client.
const qint64 registerAnswerLimitMs = 120000;
} // namespace

qint64 DeviceRegistratorPrivate::timeoutFromEnvironment()
{
    // Unset gives 5 seconds. A text that is not a base-10 number, such as "abc", gives 0, which
    // turns the wait between attempts off.
    const QString text = qEnvironmentVariableIsSet("ORXDEVICEREGISTRATIORTIMEOUT")
                             ? qEnvironmentVariable("ORXDEVICEREGISTRATIORTIMEOUT")
                             : QStringLiteral("5");
    bool ok = false;
    const int seconds = text.toInt(&ok, 10);
    return ok ? seconds : 0;
}

DeviceRegistrator::DeviceRegistrator(LegacyCloudManager* cloud, Device* device)
    : QObject(device)
    , d(std::make_unique<DeviceRegistratorPrivate>())
{
    d->cloud = cloud;
    d->device = device;
    d->timeout = DeviceRegistratorPrivate::timeoutFromEnvironment();
    // Direct, so done is set before any other slot sees finished(); the object goes at a later
    // event loop turn, and the pending callbacks below check done.
    connect(
        this, &DeviceRegistrator::finished, this,
        [this](Device*, bool state) {
            d->done = true;
            qCDebug(lcDeviceRegister) << "registration finished : " << state;
            deleteLater();
        },
        Qt::DirectConnection);
    // Without a cloud no signal is connected, and registerThing() returns at once.
    if (cloud) {
        connect(cloud, &LegacyCloudManager::registered, this, &DeviceRegistrator::connectAndSendMeta);
        connect(cloud, &LegacyCloudManager::configChanged, this, &DeviceRegistrator::storeConfigAndwriteData);
    }
}

DeviceRegistrator::~DeviceRegistrator() = default;

void DeviceRegistrator::registerThing()
{
    if (!d->device || !d->cloud) {
        qCDebug(lcDeviceRegister) << "register thing is not possible because nullable device";
        return;
    }
    // A request unanswered for 120000 ms or more no longer blocks this check.
    if (d->registered || (d->registering && d->registerSent.elapsed() < registerAnswerLimitMs)) {
        qCDebug(lcDeviceRegister) << "registration of" << d->device->uuid() << "is under way";
        return;
    }
    // With the default 5 s timeout, a second call within 5000 ms of the last attempt is dropped.
    if (d->lastAttempt.isValid() && d->lastAttempt.elapsed() < d->timeout * 1000) {
        qCDebug(lcDeviceRegister) << "ignore multiple registration attempts within timeout.";
        return;
    }
    // Counted from the attempt, even if a read below stops it before anything is sent.
    d->lastAttempt.start();
    Device* device = d->device;
    const QString uuid = device->uuid().toString();
    qCDebug(lcDeviceRegister) << "register thing uuid " << uuid;

    // Each of the three must be a non-empty text, else the registration ends here.
    const auto text = [](const QVariant& value) {
        return value.isValid() ? value.toString() : QString();
    };
    const auto send = [this, uuid](const QString& serial, const QString& reference, const QString& refName) {
        // Another call may have got here first, or the connection went meanwhile.
        if (!d->cloud || d->registering || d->registered || !d->cloud->isConnected())
            return;
        // Set before sending, so a second chain that reaches send() meanwhile returns.
        d->registering = true;
        d->registerSent.start();
        const QPointer<DeviceRegistrator> self(this);
        // The registrator may be deleted before the callback; the QPointer leaves registering
        // alone then.
        d->cloud->registerThing(uuid, serial, reference, refName, {}, [self]() {
            if (self)
                self->d->registering = false;
        });
    };
    const auto readInfo = [this, device, text, send]() {
        // The three reads run one after another; an empty answer stops the chain without
        // finished(), so the next attempt starts over.
        device->readValue(QStringLiteral("info.sn"), this, [this, device, text, send](const QVariant& sn) {
            const QString serial = text(sn);
            if (serial.isEmpty())
                return;
            device->readValue(QStringLiteral("info.ref"), this,
                              [this, device, text, send, serial](const QVariant& ref) {
                                  const QString reference = text(ref);
                                  if (reference.isEmpty())
                                      return;
                                  device->readValue(QStringLiteral("info.name"), this,
                                                    [text, send, serial, reference](const QVariant& name) {
                                                        const QString refName = text(name);
                                                        if (!refName.isEmpty())
                                                            send(serial, reference, refName);
                                                    });
                              });
        });
    };
    // A collect made before an earlier registration ended may still name the device.
    device->readDeviceConfig(this, [this, device, readInfo](const QVariant& cloudId) {
        // A finished() emitted by another path ends this one too.
        if (d->done)
            return;
        // A stored id ends the registration as a success without any request.
        if (!cloudId.toString().isEmpty()) {
            qCDebug(lcDeviceRegister) << "device is registered already";
            // Emitting finished() sets done and schedules the deletion.
            emit finished(device, true);
            return;
        }
        readInfo();
    });
}

void DeviceRegistrator::connectAndSendMeta(QString uuid, QString cloudId, DeviceDataModSet timestamps)
{
    // Every registrator hears every registered signal; only the one whose device has this uuid
    // goes on.
    if (!d->device || !d->cloud || uuid != d->device->uuid().toString())
        return;
    qCDebug(lcDeviceRegister) << "set registererd id " << cloudId;
    // A malformed uuid or an empty id is ignored and leaves registering as it was.
    if (uuid.isEmpty() || QUuid::fromString(uuid).isNull() || cloudId.isEmpty())
        return;
    d->registering = false;
    // From here on, registerThing() does nothing for this device.
    d->registered = true;
    Device* device = d->device;
    device->setCloudConfig(
        this,
        [this, device, cloudId]() {
            device->readMeta(this, [this, cloudId](const QVariantMap& meta) {
                if (d->cloud)
                    d->cloud->onMetaChanged(cloudId, MappingHelper::removeEmpty(meta));
            });
        },
        cloudId, timestamps);
}

void DeviceRegistrator::storeConfigAndwriteData(QString cloudid, QVariantMap config)
{
    if (!d->device || !d->cloud) {
        qCDebug(lcDeviceRegister) << "store config is not possible because nullable device";
        return;
    }
    Device* device = d->device;
    device->readDeviceConfig(this, [this, device, cloudid, config](const QVariant& stored) {
        // A configuration of another device, or a second one after the end.
        if (!stored.isValid() || stored.toString() != cloudid || d->done)
            return;
        device->writeConfig(config, this, [this, device, cloudid]() {
            // Taken once the configuration is written and used as the time of the values sent
            // below.
            const QDateTime time = QDateTime::currentDateTimeUtc();
            device->readDeviceConfig(this, [this, device, cloudid, time](const QVariant& id) {
                if (d->done)
                    return;
                // No id after the write means the registration failed.
                if (!id.isValid() || id.toString().isEmpty()) {
                    qCDebug(lcDeviceRegister) << "failed register device with cloud id " << cloudid;
                    emit finished(device, false);
                    return;
                }
                // The whole value tree: the thing's modification times are those of its creation,
                // so values read before it would never count as changed for the cloud.
                device->readValues(this, [this, device, id, time](const QVariantMap& values) {
                    if (d->done)
                        return;
                    if (d->cloud)
                        d->cloud->writeThings({DeviceRead(time, {{id.toString(), values}})});
                    emit finished(device, true);
                });
            });
        });
    });
}
