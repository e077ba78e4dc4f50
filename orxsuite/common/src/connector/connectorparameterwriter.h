#pragma once

#include <memory>

#include <QObject>
#include <QString>

class AbstractDevice;
class ConnectorParameterWriterPrivate;

// Keeps the connector's own status values in the device tree: whether it is connected, since
// when, when values came last and the status-light colour. Does nothing once the device is gone.
class ConnectorParameterWriter : public QObject
{
    Q_OBJECT
public:
    ConnectorParameterWriter(AbstractDevice* device, QObject* parent = nullptr);
    ~ConnectorParameterWriter() override;

public slots:
    void updateLastValueReceivedTimestamp();
    // Writes "isConnected" (and, on a connect, "connectedAt") when it differs from the value last
    // asked for; before the first request that is the value the tree held at construction.
    void setConnectionState(bool isConnected);
    void setDeviceState(const QString& state);

private:
    std::unique_ptr<ConnectorParameterWriterPrivate> const d;
};
