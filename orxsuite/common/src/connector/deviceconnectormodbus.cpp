/*
 * Connects a device to its Modbus reader and keeps the device tree and the reader in step. The
 * constructor builds a context object and a worker thread. The context parents the state machine,
 * mapper queue and reconnect timer, and later the writer and reader, so shutdown drops them all by
 * deleting it. initialize reads the stored properties on the worker thread, then creates the
 * reader and wires its reports to mapping and transaction handling; connectDevice reads the IP and
 * serial number and starts the reader. Pending transactions are mapped and handed to the reader,
 * successful ones are read back, and each report is written back as a state, checked against the
 * id it was handed with.
 */
#include "connector/deviceconnectormodbus.h"

#include <QLoggingCategory>
#include <QMetaObject>
#include <QMutex>
#include <QPointer>

#include "connector/connectorparameterwriter.h"
#include "connector/deviceconnectormodbus_p.h"
#include "connector/deviceconnectorstatemachine.h"
#include "device/abstractdevice.h"
#include "helpers/contextcallback.h"
#include "device/devicekeys.h"
#include "device/mappinghelper.h"
#include "mapping/mapperqueue.h"
#include "mapping/mapperqueuefactory.h"
#include "modbus/morvathmodbuspropertyreader.h"
#include "modbus/transactionconfirmation.h"

namespace {
Q_LOGGING_CATEGORY(lcConnector, "orxlink.modbus.connector")

const AbstractDeviceConnector::Registration<DeviceConnectorModbus> registration(Types::Modbus);

// Used when the port variable is unset or rejected by portFromText.
constexpr quint16 defaultPort = 502;
const char portVariable[] = "ORXMODBUSPORT";
const QString alarmActionName = QStringLiteral("Alarm_Action");

// Guards intervalOverride, which setReconnectIntervals may replace while reconnectInterval reads
// it.
QMutex intervalMutex;
QList<int>& intervalOverride()
{
    static QList<int> intervals;
    return intervals;
}

const QList<int>& builtinIntervals()
{
    // Indexed by the attempts made, clamped to the last entry: with this table the first six waits
    // are 10 s and every later one is 30 s.
    static const QList<int> intervals{10000, 10000, 10000, 10000, 10000, 10000, 30000};
    return intervals;
}

QStringList propertiesPath()
{
    return {TreeKeyText::DeviceData, TreeKeyText::Children, TreeKeyText::Properties, TreeKeyText::Children};
}

QStringList propertyTransactionPath(const QString& name)
{
    return propertiesPath() << name << TreeKeyText::Transaction;
}

QStringList messagesTransactionPath()
{
    return {TreeKeyText::DeviceData, TreeKeyText::Children, TreeKeyText::Messages, TreeKeyText::Transaction};
}

QString stateAt(const QVariantMap& tree, const QStringList& path)
{
    return MappingHelper::getMap(tree, path).value(TreeKeyText::State).toString();
}

// One level of a tree by its exact key, as a map (empty when missing or not a map).
QVariantMap level(const QVariantMap& map, const QString& key)
{
    return map.value(key).toMap();
}
} // namespace

DeviceConnectorModbusPrivate::DeviceConnectorModbusPrivate(DeviceConnectorModbus* q)
    : AbstractDeviceConnectorPrivate(q)
{}

DeviceConnectorModbusPrivate::~DeviceConnectorModbusPrivate()
{
    shutdown();
}

// Returns at once on a second call, since context is then null; the private destructor runs it
// again after the connector's destructor has.
void DeviceConnectorModbusPrivate::shutdown()
{
    if (!context)
        return;
    // The reader's destructor raises its stop flag and joins its thread; deleting the context
    // drops every pending callback and timer.
    delete context;
    // Every pointer below named a child of the deleted context; clearing them makes later calls
    // see null and return early.
    context = nullptr;
    reader = nullptr;
    stateMachine = nullptr;
    writer = nullptr;
    mapperQueue = nullptr;
    reconnectTimer = nullptr;
    // The worker object is deleted through the finished connection made in the constructor.
    if (workerThread) {
        workerThread->quit();
        workerThread->wait();
        delete workerThread;
        workerThread = nullptr;
    }
}

QString DeviceConnectorModbusPrivate::readerName() const
{
    return reader ? reader->objectName() : QString();
}

DeviceConnectorModbus::DeviceConnectorModbus(QObject* parent)
    : AbstractDeviceConnector(*new DeviceConnectorModbusPrivate(this), parent)
{
    Q_D(DeviceConnectorModbus);
    // Unparented; shutdown deletes it, and with it each object parented to it here, in
    // setupParameterWriter and in setupReader.
    d->context = new QObject;
    d->stateMachine = new DeviceConnectorStateMachine(d->context);

    // Serves only as the context, on the worker thread, for the device reads in initialize.
    d->worker = new QObject;
    d->workerThread = new QThread;
    d->workerThread->setObjectName(QStringLiteral("DeviceConnectorModbusWorker"));
    d->worker->moveToThread(d->workerThread);
    connect(d->workerThread, &QThread::finished, d->worker, &QObject::deleteLater);

    // The queue's mappers are applied to each meta, value and transaction tree that passes between
    // reader and device below.
    MapperQueueFactory factory;
    factory.addMapper(MapperQueueFactory::Alarm);
    factory.addMapper(MapperQueueFactory::ParameterConfig);
    d->mapperQueue = factory.build();
    d->mapperQueue->setParent(d->context);

    d->workerThread->start();
    d->stateMachine->start();

    d->reconnectTimer = new QTimer(d->context);
    d->reconnectTimer->setSingleShot(true);
    // Starts with the first wait; reconnectStep raises it per attempt, and handleConnectionState
    // resets it on Connected.
    d->reconnectTimer->setInterval(reconnectInterval(0));
    connect(d->reconnectTimer, &QTimer::timeout, d->context, [d] { d->reconnectStep(); });
}

DeviceConnectorModbus::~DeviceConnectorModbus()
{
    Q_D(DeviceConnectorModbus);
    // Before the connector's own members go: nothing may call back into it.
    disconnect(this, nullptr, nullptr, nullptr);
    d->shutdown();
}

// E.g. unset gives 502 with no warning, and "8080" gives 8080. "70000" passes the digit check but
// exceeds 65535, and "", "0", "-1" or "80a" give 0; each of these warns and gives 502.
quint16 DeviceConnectorModbus::portFromText(const QByteArray& text, bool isSet)
{
    if (!isSet)
        return defaultPort;
    bool digitsOnly = !text.isEmpty() && text.size() <= 5;
    for (const char c : text)
        digitsOnly = digitsOnly && c >= '0' && c <= '9';
    const uint port = digitsOnly ? text.toUInt() : 0;
    if (port < 1 || port > 65535) {
        qCWarning(lcConnector).noquote()
            << QStringLiteral("%1 is not a port number from 1 to 65535, using %2.")
                   .arg(QString::fromLatin1(portVariable))
                   .arg(defaultPort);
        return defaultPort;
    }
    return static_cast<quint16>(port);
}

// E.g. with an override {1000, 5000}, 0 attempts give 1000, and 1 and every later count give 5000;
// a negative count gives the first entry. Setting an empty list brings back the built-in table.
int DeviceConnectorModbus::reconnectInterval(int attempts)
{
    QMutexLocker lock(&intervalMutex);
    const QList<int>& table = intervalOverride().isEmpty() ? builtinIntervals() : intervalOverride();
    return table.at(qBound(0, attempts, table.size() - 1));
}

void DeviceConnectorModbus::setReconnectIntervals(const QList<int>& intervals)
{
    QMutexLocker lock(&intervalMutex);
    intervalOverride() = intervals;
}

void DeviceConnectorModbus::initialize()
{
    Q_D(DeviceConnectorModbus);
    AbstractDevice* device = d->device.data();
    // Does nothing without a device, after shutdown, or when a reader already exists.
    if (!device || !d->context || d->reader)
        return;
    d->setupParameterWriter();

    const QPointer<AbstractDevice> target(device);
    QObject* worker = d->worker;
    // The stored property list is read on the worker thread; its completion comes back here,
    // unless the connector is gone by then.
    const ContextCallback back(d->context);
    const auto complete = [back, d](const QVariantList& stored) {
        back.post([d, stored] {
            // Rechecked because by the time the posted work runs, the device may be gone or an
            // earlier completion may have set up the reader.
            AbstractDevice* dev = d->device.data();
            if (!dev || d->reader)
                return;
            d->setupReader(stored);
            // initialized follows the stored configuration reaching the reader, and is emitted
            // even if the reader is gone by then.
            dev->readConfig(QStringLiteral("properties"), d->context, [d](const QVariantMap& config) {
                if (d->reader)
                    d->reader->setConfig(config);
                emit d->q_func()->initialized();
            });
        });
    };
    QMetaObject::invokeMethod(worker, [target, worker, complete] {
        if (!target)
            return;
        target->readMeta(
            QStringLiteral("properties"), worker, [target, worker, complete](const QVariantMap& meta) {
                // An empty meta or a lost device still completes, with no stored properties, so
                // the reader is set up anyway.
                if (meta.isEmpty() || !target) {
                    complete({});
                    return;
                }
                target->readValues(
                    QStringLiteral("properties"), worker, [meta, complete](const QVariantMap& values) {
                        complete(DeviceConnectorModbusPrivate::collectStoredProperties(meta, values));
                    });
            });
    });
}

// Joins each meta child's Properties map with its stored value; e.g. a meta child Alarm with
// properties {type: handler} and a stored 3 gives {type: handler, name: Alarm} plus 3 under the
// Value key. Children with no stored value or no Properties map are skipped, and the list is empty
// if either tree lacks a Properties map holding a Children map.
QVariantList DeviceConnectorModbusPrivate::collectStoredProperties(const QVariantMap& meta,
                                                                   const QVariantMap& values)
{
    const auto childrenOf = [](const QVariantMap& tree, bool* ok) {
        const QVariant properties = tree.value(TreeKeyText::Properties);
        const QVariant children = properties.toMap().value(TreeKeyText::Children);
        *ok = properties.canConvert<QVariantMap>() && children.canConvert<QVariantMap>() &&
              properties.toMap().contains(TreeKeyText::Children);
        return children.toMap();
    };
    bool metaOk = false;
    bool valuesOk = false;
    const QVariantMap metaChildren = childrenOf(meta, &metaOk);
    const QVariantMap valueChildren = childrenOf(values, &valuesOk);
    if (!metaOk || !valuesOk)
        return {};
    QVariantList list;
    for (auto it = metaChildren.cbegin(); it != metaChildren.cend(); ++it) {
        const QVariant metaChild = it.value();
        const QVariant properties = metaChild.toMap().value(TreeKeyText::Properties);
        if (!metaChild.canConvert<QVariantMap>() || !properties.canConvert<QVariantMap>())
            continue;
        const QVariantMap valueChild = valueChildren.value(it.key()).toMap();
        if (!valueChild.contains(TreeKeyText::Value))
            continue;
        QVariantMap entry = properties.toMap();
        entry.insert(QStringLiteral("name"), it.key());
        entry.insert(TreeKeyText::Value, valueChild.value(TreeKeyText::Value));
        list.append(entry);
    }
    return list;
}

void DeviceConnectorModbusPrivate::setupParameterWriter()
{
    Q_Q(DeviceConnectorModbus);
    writer = new ConnectorParameterWriter(device.data(), context);
    ConnectorParameterWriter* w = writer;
    DeviceConnectorStateMachine* machine = stateMachine;
    // Both connections are direct and have the writer as receiver, so they end when the writer
    // goes with the context.
    QObject::connect(
        machine, &DeviceConnectorStateMachine::ledStateChanged, w,
        [w](DeviceConnectorStateMachine::LedState state) {
            static const QStringList names{QStringLiteral("Gray"), QStringLiteral("Red"),
                                           QStringLiteral("Yellow"), QStringLiteral("Green")};
            // The enum value indexes the names, 0 Gray to 3 Green; any value outside that range
            // gives Unknown.
            w->setDeviceState(int(state) >= 0 && int(state) < names.size() ? names.at(int(state))
                                                                           : QStringLiteral("Unknown"));
        },
        Qt::DirectConnection);
    QObject::connect(
        q, &AbstractDeviceConnector::connectionStateChanged, w,
        [w, machine](Types::DeviceConnectionState state) {
            w->setConnectionState(state == Types::Connected);
            // Connecting counts as disconnected for the state machine, and the writer records
            // false for it.
            switch (state) {
            case Types::Connecting:
            case Types::Disconnected:
                emit machine->disconnected();
                break;
            case Types::Connected:
                emit machine->connected();
                break;
            case Types::ConnectionError:
                emit machine->errorOccured();
                break;
            }
        },
        Qt::DirectConnection);
}

void DeviceConnectorModbusPrivate::setupReader(const QVariantList& storedProperties)
{
    Q_Q(DeviceConnectorModbus);
    reader = new MorvathModbusPropertyReader(storedProperties, context);
    // Each connection has context as receiver, so deleting the context in shutdown ends it; the
    // connectionStateChanged one is direct, so the reconnect timer reacts within the state change
    // itself.
    QObject::connect(reader, &MorvathModbusPropertyReader::deviceStateChanged, context,
                     [q](Types::DeviceConnectionState state) { q->setConnectionState(state); });
    QObject::connect(reader, qOverload<const QVariantMap&, bool>(&MorvathModbusPropertyReader::updated),
                     context,
                     [this](const QVariantMap& values, bool flush) { mappingCompleted(values, flush); });
    QObject::connect(
        reader, &MorvathModbusPropertyReader::propertiesFetched, context,
        [this](const QVariantMap& meta, const QVariantMap& values) { initCompleted(meta, values); });
    QObject::connect(
        q, &AbstractDeviceConnector::connectionStateChanged, context,
        [this](Types::DeviceConnectionState state) { handleConnectionState(state); }, Qt::DirectConnection);
    QObject::connect(reader, &MorvathModbusPropertyReader::propertiesWritten, context,
                     [this](const QVariantMap& report) { storeWriteResults(report); });
    QObject::connect(reader, &MorvathModbusPropertyReader::transactionReportAvailable, context,
                     [this](const QVariantMap& report) { updateTransactionState(report); });

    AbstractDevice* dev = device.data();
    // deviceData config changes reach the reader as the children of deviceData, and only when
    // those form a map.
    dev->observeConfig(
        QStringLiteral("deviceData"),
        [this](const QVariantMap& config) {
            const QVariant data = config.value(TreeKeyText::DeviceData);
            const QVariant children = data.toMap().value(TreeKeyText::Children);
            if (reader && data.canConvert<QVariantMap>() && data.toMap().contains(TreeKeyText::Children) &&
                children.canConvert<QVariantMap>())
                reader->setConfig(children.toMap());
        },
        context);
    // Each transaction change the device reports comes back through continueTransaction.
    dev->observeTransaction(
        QStringLiteral("deviceData"), [this](const QVariantMap& tree) { continueTransaction(tree); },
        context);
}

void DeviceConnectorModbusPrivate::handleConnectionState(Types::DeviceConnectionState state)
{
    if (!reconnectTimer)
        return;
    // A repeated error while the timer runs does not restart it, so each countdown runs to its
    // end.
    if (state == Types::ConnectionError) {
        if (!reconnectTimer->isActive())
            reconnectTimer->start();
    } else if (state == Types::Connected) {
        // A successful connection resets the backoff to the first table entry.
        reconnectAttempts = 0;
        reconnectTimer->setInterval(DeviceConnectorModbus::reconnectInterval(0));
    }
}

// Trace with the built-in table: the first error starts a 10 s wait; on timeout attempts becomes 1
// and the next wait is interval(1); the seventh and later waits are 30 s. The single-shot timer
// starts again only on the next ConnectionError report.
void DeviceConnectorModbusPrivate::reconnectStep()
{
    Q_Q(DeviceConnectorModbus);
    ++reconnectAttempts;
    reconnectTimer->setInterval(DeviceConnectorModbus::reconnectInterval(reconnectAttempts));
    // If the state changed meanwhile, e.g. to Disconnected, the attempt is counted but no connect
    // is made.
    if (connectionState == Types::ConnectionError) {
        qCDebug(lcConnector).noquote() << readerName() << "reconnect attempt" << reconnectAttempts;
        q->connectDevice();
    }
}

// A missing level gives an empty map and so no value, which leaves the state machine untouched.
// Any value but 3 and 4 clears the alarm, including text that toInt reads as 0.
void DeviceConnectorModbusPrivate::checkAlarmLevel(const QVariantMap& values)
{
    QVariantMap node = values;
    for (const QString& key : {TreeKeyText::DeviceData, TreeKeyText::Children, TreeKeyText::Properties,
                               TreeKeyText::Children, QStringLiteral("Alarm")})
        node = level(node, key);
    const QVariant value = node.value(TreeKeyText::Value);
    if (!value.isValid() || !stateMachine)
        return;
    switch (value.toInt()) {
    case 3:
        emit stateMachine->alarmOccured();
        break;
    case 4:
        emit stateMachine->warningRaised();
        break;
    default:
        emit stateMachine->alarmCleared();
        break;
    }
}

void DeviceConnectorModbusPrivate::propertiesMapped(const QVariantMap& values)
{
    checkAlarmLevel(values);
    if (writer)
        writer->updateLastValueReceivedTimestamp();
}

void DeviceConnectorModbusPrivate::initCompleted(const QVariantMap& metaMap, const QVariantMap& valueMap)
{
    AbstractDevice* dev = device.data();
    if (!dev)
        return;
    // A fetch that failed reports an empty list: what the device tree holds stays as it is.
    const QVariantMap listed = MappingHelper::getMap(metaMap, propertiesPath());
    if (listed.isEmpty()) {
        qCDebug(lcConnector).noquote() << readerName() << "no properties read: nothing to map";
        return;
    }
    // Kept for readTransaction, which tells the confirmation check which properties are handlers.
    propertyNames = listed.keys();
    handlerNames.clear();
    for (auto it = listed.cbegin(); it != listed.cend(); ++it) {
        if (level(it.value().toMap(), TreeKeyText::Properties).value(QStringLiteral("type")).toString() ==
            QLatin1String("handler"))
            handlerNames.append(it.key());
    }
    const QVariantMap meta = mapperQueue->mapMeta(metaMap);
    const QVariantMap values = mapperQueue->mapValue(valueMap);
    // Values are written only once the meta is written, and the transaction tree is read only
    // after both, so transactions already pending or successful at startup are taken up.
    dev->writeMeta(meta, context, [this, values] {
        AbstractDevice* dev = device.data();
        if (!dev)
            return;
        dev->writeValues(values, context, [this, values] {
            propertiesMapped(values);
            emit q_func()->initialReadCompleted();
            if (AbstractDevice* dev = device.data())
                dev->readTransaction(context, [this](const QVariantMap& tree) { continueTransaction(tree); });
        });
    });
}

void DeviceConnectorModbusPrivate::mappingCompleted(const QVariantMap& valueMap, bool flush)
{
    AbstractDevice* dev = device.data();
    if (!dev)
        return;
    const QVariantMap values = mapperQueue->mapValue(valueMap);
    const QPointer<AbstractDevice> target(dev);
    dev->writeValues(values, context, [this, values, flush, target] {
        propertiesMapped(values);
        if (flush && target)
            emit target->flush();
    });
}

void DeviceConnectorModbus::connectDevice()
{
    Q_D(DeviceConnectorModbus);
    AbstractDevice* dev = d->device.data();
    if (!dev || !d->context)
        return;
    setConnectionState(Types::Connecting);
    dev->readValue(QStringLiteral("internal.enets.ip"), d->context, [d](const QVariant& ip) {
        AbstractDevice* dev = d->device.data();
        if (!ip.isValid() || !dev)
            return;
        dev->readValue(QStringLiteral("info.sn"), d->context, [d, ip](const QVariant& sn) {
            if (!sn.isValid() || !d->reader)
                return;
            // The port is read from the environment on each connect, so a changed variable takes
            // effect from the next attempt.
            const quint16 port = portFromText(qgetenv(portVariable), qEnvironmentVariableIsSet(portVariable));
            d->reader->initialize(sn.toString(), ip.toString(), port);
        });
    });
}

void DeviceConnectorModbus::disconnectDevice()
{
    Q_D(DeviceConnectorModbus);
    // Cutting every signal of the state machine also ends its LED-colour reports to the writer.
    // The reader's reports no longer reach the connector either, so the state is set below.
    if (d->stateMachine)
        QObject::disconnect(d->stateMachine, nullptr, nullptr, nullptr);
    if (d->reader) {
        QObject::disconnect(d->reader, nullptr, nullptr, nullptr);
        // Ends the device's Modbus connection: the reader clears "IP_UserName" and closes.
        d->reader->stop();
    }
    // Keeps a queued reconnect step from running after the disconnect.
    if (d->reconnectTimer)
        d->reconnectTimer->stop();
    setConnectionState(Types::Disconnected);
}

// Transactions

void DeviceConnectorModbusPrivate::continueTransaction(const QVariantMap& tree)
{
    // Only Success and Pending of the whole-tree transaction lead anywhere; other states are
    // ignored.
    const QString state = level(level(tree, TreeKeyText::DeviceData), TreeKeyText::Transaction)
                              .value(TreeKeyText::State)
                              .toString();
    if (state == TransactionStateText::Success) {
        qCDebug(lcConnector).noquote() << readerName() << "Read succeeded Transaction";
        readTransaction(tree);
    } else if (state == TransactionStateText::Pending) {
        qCDebug(lcConnector).noquote() << readerName() << "Perform pending Transaction";
        performTransaction(tree);
    }
}

void DeviceConnectorModbusPrivate::performTransaction(const QVariantMap& tree)
{
    if (!reader || !device)
        return;
    // mapTransaction may derive further transaction changes; the tree reaches the reader only once
    // mapping leaves it unchanged.
    const QVariantMap mapped = mapperQueue->mapTransaction(tree);
    if (mapped != tree) {
        // The observer brings the mapped tree back here.
        writeChangedTransactions(tree, mapped, {});
        return;
    }
    // A pending Alarm_Action is handed over only after checkMessage confirms it. Its reservation
    // in writing keeps a repeated report from starting a second check, and no other property of
    // this tree is handed in this call.
    const QVariantMap alarmAction = MappingHelper::getMap(tree, propertyTransactionPath(alarmActionName));
    if (alarmAction.value(TreeKeyText::State).toString() == TransactionStateText::Pending) {
        if (writing.contains(alarmActionName))
            return;
        writing.insert(alarmActionName, alarmAction.value(TreeKeyText::Id));
        device->readMessages(context,
                             [this, tree](const QVariantMap& message) { checkMessage(tree, message); });
        return;
    }
    handToReader(tree);
}

// Confirms only when the messages transaction holds exactly one element whose message id equals
// the id of the message read now; e.g. a list of two, or ids 12 and 13, marks Alarm_Action Failed.
void DeviceConnectorModbusPrivate::checkMessage(const QVariantMap& tree, const QVariantMap& message)
{
    const QVariantList list =
        MappingHelper::getMap(tree, messagesTransactionPath()).value(TreeKeyText::Value).toList();
    const QString confirmed =
        list.size() == 1
            ? level(list.first().toMap(), QStringLiteral("message")).value(TreeKeyText::Id).toString()
            : QString();
    const QString newest = message.value(TreeKeyText::Id).toString();
    // The reserved id shields a newer Alarm_Action from this Failed state, and
    // applyTransactionStates drops the reservation once written.
    const QHash<QString, QVariant> ids{{alarmActionName, writing.value(alarmActionName)}};
    if (!confirmed.isEmpty() && confirmed == newest) {
        // Naming Alarm_Action makes handToReader take it despite its reservation in writing.
        handToReader(tree, {alarmActionName});
        return;
    }
    qCDebug(lcConnector)
        << "message transaction failed because transaction id are not the same as the current alarm";
    applyTransactionStates({{alarmActionName, TransactionStateText::Failed}}, ids, &writing);
}

// With names empty, each pending property not yet in writing is handed; with names, only those
// named, reserved or not. Each handed property's id goes into writing, and all go to the reader as
// one tree under the properties path.
void DeviceConnectorModbusPrivate::handToReader(const QVariantMap& tree, const QStringList& names)
{
    const QVariantMap properties = MappingHelper::getMap(tree, propertiesPath());
    QVariantMap handed;
    for (auto it = properties.cbegin(); it != properties.cend(); ++it) {
        if (!names.isEmpty() && !names.contains(it.key()))
            continue;
        const QVariantMap transaction = it.value().toMap().value(TreeKeyText::Transaction).toMap();
        if (transaction.value(TreeKeyText::State).toString() != TransactionStateText::Pending)
            continue;
        // Already with the reader, or reserved for the message check.
        if (names.isEmpty() && writing.contains(it.key()))
            continue;
        writing.insert(it.key(), transaction.value(TreeKeyText::Id));
        handed.insert(it.key(), it.value());
    }
    if (handed.isEmpty())
        return;
    reader->writeTransaction(MappingHelper::setMap({}, propertiesPath(), handed));
}

// Maps each reported bool to Success or Failed. Only properties found in writing get an id, so a
// report for one never handed applies without the id check.
void DeviceConnectorModbusPrivate::storeWriteResults(const QVariantMap& report)
{
    QVariantMap states;
    QHash<QString, QVariant> ids;
    for (auto it = report.cbegin(); it != report.cend(); ++it) {
        states.insert(it.key(),
                      it.value().toBool() ? TransactionStateText::Success : TransactionStateText::Failed);
        if (writing.contains(it.key()))
            ids.insert(it.key(), writing.value(it.key()));
    }
    applyTransactionStates(states, ids, &writing);
}

void DeviceConnectorModbusPrivate::updateTransactionState(const QVariantMap& states)
{
    // A read-back report counts only for the properties handed over for it, and for those its
    // handlers have checked.
    QVariantMap handed;
    QHash<QString, QVariant> ids;
    for (auto it = states.cbegin(); it != states.cend(); ++it) {
        if (reading.contains(it.key())) {
            ids.insert(it.key(), reading.value(it.key()));
            handed.insert(it.key(), it.value());
        } else if (readingForHandlers.remove(it.key())) {
            // Checked for a handler: only a failure changes the outcome.
            if (it.value().toString() == TransactionStateText::ConfirmationFailed)
                handed.insert(it.key(), it.value());
        } else {
            qCDebug(lcConnector).noquote()
                << readerName() << "drop the read-back report" << it.value().toString() << "of" << it.key()
                << "which was not handed over";
        }
    }
    if (!handed.isEmpty())
        applyTransactionStates(handed, ids, &reading);
}

// A state whose id differs from the tree's current id was for a replaced transaction and is
// dropped; states without an id always apply. pending is writing or reading, and an entry leaves
// it only after the write, and only if it still holds the reported id, so a reservation made
// meanwhile stays.
void DeviceConnectorModbusPrivate::applyTransactionStates(const QVariantMap& states,
                                                          const QHash<QString, QVariant>& ids,
                                                          QHash<QString, QVariant>* pending)
{
    AbstractDevice* dev = device.data();
    if (!dev)
        return;
    dev->readTransaction(context, [this, states, ids, pending](const QVariantMap& tree) {
        // Taken before this update, so messages are confirmed only when the update moves the
        // messages transaction from Pending to Success.
        const bool wasPending = stateAt(tree, messagesTransactionPath()) == TransactionStateText::Pending;
        QVariantMap updated = tree;
        for (auto it = states.cbegin(); it != states.cend(); ++it) {
            const QStringList path = propertyTransactionPath(it.key());
            QVariantMap transaction = MappingHelper::getMap(updated, path);
            const auto id = ids.constFind(it.key());
            if (id != ids.cend() && transaction.value(TreeKeyText::Id).toString() != id->toString()) {
                qCDebug(lcConnector).noquote()
                    << readerName() << "drop the report" << it.value().toString() << "of" << it.key()
                    << "for the earlier transaction" << id->toString();
                continue;
            }
            transaction.insert(TreeKeyText::State, it.value().toString());
            updated = MappingHelper::setMap(updated, path, transaction);
        }
        // Only this mapping can change the messages transaction state, as the loop above sets
        // property transactions only.
        updated = mapperQueue->mapTransactionState(updated);
        writeChangedTransactions(tree, updated, [this, updated, wasPending, ids, pending] {
            for (auto it = ids.cbegin(); it != ids.cend(); ++it) {
                if (pending->contains(it.key()) && pending->value(it.key()) == it.value())
                    pending->remove(it.key());
            }
            const QVariantMap messages = MappingHelper::getMap(updated, messagesTransactionPath());
            AbstractDevice* dev = device.data();
            if (wasPending && dev &&
                messages.value(TreeKeyText::State).toString() == TransactionStateText::Success) {
                const QVariantList list = messages.value(TreeKeyText::Value).toList();
                for (const QVariant& element : list) {
                    dev->confirmMessage(
                        level(element.toMap(), QStringLiteral("message")),
                        [](const QVariant& result) {
                            qCDebug(lcConnector) << "confirm alarm state: " << result.toBool();
                        },
                        context);
                }
            }
            takeUpPending();
        });
    });
}

void DeviceConnectorModbusPrivate::takeUpPending()
{
    // A newer transaction of a property that was with the reader waits for its report.
    if (AbstractDevice* dev = device.data())
        dev->readTransaction(context, [this](const QVariantMap& tree) {
            if (stateAt(tree, {TreeKeyText::DeviceData, TreeKeyText::Transaction}) ==
                TransactionStateText::Pending)
                performTransaction(tree);
        });
}

// Writes only the transaction nodes that differ, as one sparse tree; e.g. one property turned
// Success gives a tree with just that path. With no difference, done runs at once inside this
// call; without a device nothing is written and done never runs.
void DeviceConnectorModbusPrivate::writeChangedTransactions(const QVariantMap& before,
                                                            const QVariantMap& after,
                                                            const std::function<void()>& done)
{
    AbstractDevice* dev = device.data();
    if (!dev)
        return;
    QVariantMap changes;
    const QList<QStringList> paths = MappingHelper::findPaths(after, TreeKeyText::Transaction);
    for (const QStringList& path : paths) {
        const QVariantMap transaction = MappingHelper::getMap(after, path);
        if (transaction != MappingHelper::getMap(before, path))
            changes = MappingHelper::setMap(changes, path, transaction);
    }
    if (changes.isEmpty()) {
        if (done)
            done();
        return;
    }
    dev->writeTransaction(
        changes, context, done ? done : [] {});
}

// Starts a read-back unless each Success property is already in reading with the same id, so a
// repeated report of one tree starts no second read-back. E.g. with reading {A: 7} and A:7 and B:9
// in Success, both A and B are handed; with A:7 alone, nothing is.
void DeviceConnectorModbusPrivate::readTransaction(const QVariantMap& tree)
{
    if (!reader)
        return;
    const QVariantMap mapped = mapperQueue->mapTransactionRead(tree);
    const QVariantMap properties = MappingHelper::getMap(mapped, propertiesPath());
    QVariantMap handed;
    bool anyNew = false;
    for (auto it = properties.cbegin(); it != properties.cend(); ++it) {
        const QVariantMap transaction = it.value().toMap().value(TreeKeyText::Transaction).toMap();
        if (transaction.value(TreeKeyText::State).toString() != TransactionStateText::Success)
            continue;
        const QVariant id = transaction.value(TreeKeyText::Id);
        anyNew = anyNew || !reading.contains(it.key()) || reading.value(it.key()) != id;
        handed.insert(it.key(), it.value());
    }
    if (!anyNew)
        return;
    // The reader keeps one read-back at a time: it gets every property still to be read back.
    QVariantMap expected;
    for (auto it = handed.cbegin(); it != handed.cend(); ++it) {
        const QVariantMap transaction = it.value().toMap().value(TreeKeyText::Transaction).toMap();
        // expected keeps each transaction value as text, for the handler check below.
        reading.insert(it.key(), transaction.value(TreeKeyText::Id));
        expected.insert(it.key(), transaction.value(TreeKeyText::Value).toString());
    }
    // The reader's rules for handlers check further properties (an alarm that must clear):
    // their reports count for this read-back too.
    QVariantList kinds;
    kinds.reserve(propertyNames.size());
    for (const QString& name : qAsConst(propertyNames))
        kinds.append(QVariantMap{
            {QStringLiteral("name"), name},
            {QStringLiteral("type"), handlerNames.contains(name) ? QStringLiteral("handler") : QString()}});
    const QStringList checked = TransactionConfirmation(kinds, expected).namedByHandlers();
    // Replaced, not merged, as this read-back covers every handed property.
    readingForHandlers = QSet<QString>(checked.cbegin(), checked.cend());
    const QVariantMap readBack = MappingHelper::setMap({}, propertiesPath(), handed);
    // As a child of context, the timer goes with a shutdown, so a read-back not yet started never
    // reaches the reader; otherwise the reader is asked one second later, if it still exists.
    auto* timer = new QTimer(context);
    timer->setSingleShot(true);
    QObject::connect(timer, &QTimer::timeout, context, [this, timer, readBack] {
        timer->deleteLater();
        if (reader)
            reader->readTransaction(readBack);
    });
    timer->start(1000);
}
