#pragma once

#include <functional>
#include <memory>

#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include "device/types.h"

class MorvathModbusPropertyReaderPrivate;

// One device's property reader: the connector's handle, in the connector's thread, to a worker on
// a thread of its own that connects to the device, reads its property list and keeps it current.
// Every call returns at once; results arrive through the signals.
class MorvathModbusPropertyReader : public QObject
{
    Q_OBJECT
public:
    // properties: the device's last known property list. monotonicClock (milliseconds) times the
    // update schedule; without one, the system's monotonic clock.
    explicit MorvathModbusPropertyReader(const QVariantList& properties, QObject* parent = nullptr,
                                         std::function<qint64()> monotonicClock = {});
    // Stops every walk, pause and exchange of the worker and waits for its thread.
    ~MorvathModbusPropertyReader() override;

    void initialize(const QString& sn, const QString& remoteAddress, quint16 port);

public slots:
    void setConfig(const QVariantMap& config);
    void writeTransaction(const QVariantMap& value);
    void readTransaction(const QVariantMap& value);
    void stop();

signals:
    void deviceStateChanged(Types::DeviceConnectionState state);
    void updated(const QVariantMap& valuePropertyMap, bool flush);
    void updated(const QVariantMap& valuePropertyMap);
    void propertiesFetched(const QVariantMap& metaMap, const QVariantMap& valuePropertyMap);
    void propertiesWritten(const QVariantMap& report);
    void transactionReportAvailable(const QVariantMap& report);
    void error();
    void configChanged(const QVariantMap& config);

private:
    std::unique_ptr<MorvathModbusPropertyReaderPrivate> const d;
};
