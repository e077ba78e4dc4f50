#pragma once

#include <memory>

#include <QObject>

class DeviceConnectorStateMachinePrivate;

// The status light of one device connector: connection events and the device's alarm level give
// one of four colours. The six input signals are emitted on this object by its owner; removing
// every connection with this object as sender freezes the light.
class DeviceConnectorStateMachine : public QObject
{
    Q_OBJECT
    Q_PROPERTY(LedState ledState READ ledState WRITE setLedState NOTIFY ledStateChanged)
public:
    enum LedState
    {
        Gray = 0,
        Red = 1,
        Yellow = 2,
        Green = 3
    };
    Q_ENUM(LedState)

    explicit DeviceConnectorStateMachine(QObject* parent = nullptr);
    ~DeviceConnectorStateMachine() override;

    LedState ledState() const;

public slots:
    // Starts the machine; its first state is entered in the event loop.
    void start();
    void setLedState(DeviceConnectorStateMachine::LedState ledState);

signals:
    void ledStateChanged(DeviceConnectorStateMachine::LedState state);
    void alarmOccured();
    void alarmCleared();
    void warningRaised();
    void errorOccured();
    void connected();
    void disconnected();
    void started();

private:
    std::unique_ptr<DeviceConnectorStateMachinePrivate> const d;
};

Q_DECLARE_METATYPE(DeviceConnectorStateMachine::LedState)
