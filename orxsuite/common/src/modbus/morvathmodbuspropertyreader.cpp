/*
 * Runs a PropertyReaderWorker on a QThread owned by the reader. Every public call is handed to the
 * worker as a queued invocation, so it returns at once and runs later in the worker's thread, in
 * the order the calls were made. The worker's signals are connected to the reader's signals of the
 * same meaning, so results arrive back in the reader's thread. The destructor stops the worker
 * through a shared atomic flag and a direct connection abort, then ends and joins the thread.
 */
#include "modbus/morvathmodbuspropertyreader.h"

#include <atomic>

#include <QThread>

#include "modbus/propertyreaderworker.h"

class MorvathModbusPropertyReaderPrivate
{
public:
    // The worker holds a copy of this pointer and reads the flag from its own thread, so the flag
    // is atomic and jointly owned.
    std::shared_ptr<std::atomic<bool>> const stopFlag = std::make_shared<std::atomic<bool>>(false);
    // Created without a QObject parent, because moveToThread cannot move an object that has a
    // parent.
    PropertyReaderWorker* worker = nullptr;
    QThread* thread = nullptr;
};

MorvathModbusPropertyReader::MorvathModbusPropertyReader(const QVariantList& properties, QObject* parent,
                                                         std::function<qint64()> monotonicClock)
    : QObject(parent)
    , d(std::make_unique<MorvathModbusPropertyReaderPrivate>())
{
    // Parented to the reader, so the QThread object is deleted with it, after the destructor has
    // waited for the thread.
    d->thread = new QThread(this);
    d->thread->setObjectName(QStringLiteral("PropReader"));
    // An empty monotonicClock is passed through unchanged; the worker picks the default clock.
    d->worker = new PropertyReaderWorker(properties, d->stopFlag, std::move(monotonicClock));
    // Moved before the thread starts, so every queued call and slot of the worker runs in the new
    // thread.
    d->worker->moveToThread(d->thread);
    PropertyReaderWorker* worker = d->worker;
    // The objects live in different threads, so these automatic connections are queued and the
    // signals reach the reader's slots in the reader's thread.
    connect(worker, &PropertyReaderWorker::deviceStateChanged, this,
            &MorvathModbusPropertyReader::deviceStateChanged);
    connect(worker, &PropertyReaderWorker::initialized, this,
            &MorvathModbusPropertyReader::propertiesFetched);
    // qOverload picks the two-argument updated on both sides; the reader's one-argument updated is
    // not connected here.
    connect(worker, qOverload<const QVariantMap&, bool>(&PropertyReaderWorker::updated), this,
            qOverload<const QVariantMap&, bool>(&MorvathModbusPropertyReader::updated));
    connect(worker, &PropertyReaderWorker::transactionReportAvailable, this,
            &MorvathModbusPropertyReader::transactionReportAvailable);
    connect(worker, &PropertyReaderWorker::configChanged, this, &MorvathModbusPropertyReader::configChanged);
    connect(worker, &PropertyReaderWorker::error, this, &MorvathModbusPropertyReader::error);
    connect(worker, &PropertyReaderWorker::propertiesWritten, this,
            &MorvathModbusPropertyReader::propertiesWritten);
    d->thread->start(QThread::InheritPriority);
}

MorvathModbusPropertyReader::~MorvathModbusPropertyReader()
{
    // Whatever the worker is blocked in ends now: its loops see the flag, its exchange the abort.
    d->stopFlag->store(true);
    // Called directly rather than queued: a worker blocked in an exchange would not process a
    // queued call until the exchange ended.
    d->worker->abortConnection();
    // Deletion is posted to the worker's thread, so the worker is destroyed there and not from
    // this thread.
    d->worker->deleteLater();
    d->thread->exit(0);
    // Blocks until the worker's thread has finished, so nothing in it still uses the flag or the
    // worker when the reader's members are destroyed.
    d->thread->wait();
}

void MorvathModbusPropertyReader::initialize(const QString& sn, const QString& remoteAddress, quint16 port)
{
    // Emitted at once in the caller's thread, before the worker has even received the request.
    emit deviceStateChanged(Types::Connecting);
    const QString suffix = QStringLiteral("%1(%2)").arg(remoteAddress, sn);
    d->thread->setObjectName(QStringLiteral("ModbusThread - ") + suffix);
    setObjectName(QStringLiteral("ModbusReader - ") + suffix);
    PropertyReaderWorker* worker = d->worker;
    // The lambda captures the strings by value, so they stay valid until the worker's thread runs
    // it.
    QMetaObject::invokeMethod(
        worker,
        [worker, sn, remoteAddress, port, suffix] {
            worker->setObjectName(QStringLiteral("ModbusWorker - ") + suffix);
            worker->initialize(sn, remoteAddress, port);
        },
        Qt::QueuedConnection);
}

void MorvathModbusPropertyReader::setConfig(const QVariantMap& config)
{
    // Invocation by name requires setConfig to be a slot or invokable method of the worker; the
    // map is copied into the queued call.
    QMetaObject::invokeMethod(d->worker, "setConfig", Qt::QueuedConnection, Q_ARG(QVariantMap, config));
}

void MorvathModbusPropertyReader::writeTransaction(const QVariantMap& value)
{
    QMetaObject::invokeMethod(d->worker, "writeTransaction", Qt::QueuedConnection, Q_ARG(QVariantMap, value));
}

void MorvathModbusPropertyReader::readTransaction(const QVariantMap& value)
{
    QMetaObject::invokeMethod(d->worker, "readTransaction", Qt::QueuedConnection, Q_ARG(QVariantMap, value));
}

void MorvathModbusPropertyReader::stop()
{
    // Queued behind any calls already pending. Unlike the destructor, it neither sets the stop
    // flag nor aborts, so an exchange that is blocked runs to its end first.
    QMetaObject::invokeMethod(d->worker, "stop", Qt::QueuedConnection);
}
