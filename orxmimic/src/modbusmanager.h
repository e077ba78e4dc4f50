#pragma once

#include <memory>

#include <QObject>

class ModbusManagerPrivate;
class MorvathModbusTcpSlave;

// The simulated device: one "Tarnix" whose properties the maker's dialect slave serves, with
// the property-list iterator, the compressor pressure sweep and the motor alarm.
class ModbusManager : public QObject
{
    Q_OBJECT
public:
    static constexpr int defaultSweepDurationMs = 5000;

    // Builds the property table and starts the slave on the port.
    explicit ModbusManager(quint16 port = 502, QObject* parent = nullptr);
    ~ModbusManager() override;

    MorvathModbusTcpSlave* slave() const;
    // Length of one sweep of the pressure between its set points.
    void setSweepDuration(int milliseconds);

public slots:
    void startAnimation();
    void stopAnimation();
    void setAlarmId(int alarmId);
    void setAlarmImportance(int alarmImportance);
    void setAlarmAction(int alarmAction);
    void setMotorShortcircuitAlarm();
    void removeMotorShortcircuitAlarm();

private:
    std::unique_ptr<ModbusManagerPrivate> const d;
};
