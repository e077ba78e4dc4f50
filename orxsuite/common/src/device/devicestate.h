#pragma once

#include <memory>

#include <QMap>
#include <QObject>

#include "device/types.h"

class DeviceStatePrivate;

// What is known of a device in this run: whether discovery has seen it, and the last connection
// state each of its connector types reported. Used from the thread it lives in.
class DeviceState : public QObject
{
    Q_OBJECT
public:
    explicit DeviceState(QObject* parent = nullptr);
    ~DeviceState() override;

    bool isDiscovered() const;
    void setDiscovered(const bool& discovered);
    QMap<Types::DeviceConnectorType, Types::DeviceConnectionState> connectionStates() const;

public slots:
    // Keeps the state as the connector type's last one.
    void connectionStateChanged(Types::DeviceConnectorType connector, Types::DeviceConnectionState state);

private:
    std::unique_ptr<DeviceStatePrivate> const d;
};
