#pragma once

#include <QByteArray>
#include <QList>

#include "device/abstractdeviceconnector.h"

class DeviceConnectorModbusPrivate;

// Keeps one device's data tree current over Modbus TCP: a property reader on a thread of its own,
// a mapper queue into the device tree, the status light, the connector's status values, a fixed
// reconnect back-off, and the device's transactions written and read back.
class DeviceConnectorModbus : public AbstractDeviceConnector
{
    Q_OBJECT
public:
    Q_INVOKABLE explicit DeviceConnectorModbus(QObject* parent = nullptr);
    // Stops the reader and waits for its thread and the connector's worker thread.
    ~DeviceConnectorModbus() override;

    // The port from the value of "ORXMODBUSPORT": a decimal number from 1 to 65535, else 502
    // (with a warning when the variable was set).
    static quint16 portFromText(const QByteArray& text, bool isSet);
    // Milliseconds to wait before the retry that follows attempts expiries.
    static int reconnectInterval(int attempts);
    // For tests: replaces the back-off table (empty: the built-in one).
    static void setReconnectIntervals(const QList<int>& intervals);

public slots:
    void connectDevice() override;
    void disconnectDevice() override;
    void initialize() override;

signals:
    void initialReadCompleted();

private:
    Q_DECLARE_PRIVATE(DeviceConnectorModbus)
};
