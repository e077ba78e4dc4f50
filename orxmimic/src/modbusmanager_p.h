/*
 * Private state of ModbusManager: the slave and its property list, the iterator's position, the
 * pressure animation with its stop flag, and the alarm values that writeAlarm later puts on the
 * device.
 */
#pragma once

#include <QList>
#include <QObject>

class ModbusManager;
class MorvathModbusTcpSlave;
class PropertyAnimationWrapper;
class QPropertyAnimation;

class ModbusManagerPrivate : public QObject
{
    Q_OBJECT
public:
    // Holds the current property number of the walk, or -1 after the last one.
    static constexpr quint16 iteratorRegister = 8002;
    static constexpr quint16 commandRegister = 8000;
    static constexpr quint16 alarmActionRegister = 8004;
    static constexpr int defaultAlarmSignature = 0x31020011;
    static constexpr int followUpAlarmSignature = 0x4102001A;

    ModbusManagerPrivate(ModbusManager* q, quint16 port);

    void addProperties();
    // Whole-number set point of a property; `previous` when the value is not a finite number
    // that fits an int.
    int setPoint(quint16 number, int previous);
    void writeAlarm(int importance, int signature, int action, const QString& message);

    MorvathModbusTcpSlave* slave = nullptr;
    QList<quint16> propertyNumbers;
    // Index into propertyNumbers of the number now in the iterator register.
    int iteratorIndex = 0;
    PropertyAnimationWrapper* wrapper = nullptr;
    QPropertyAnimation* animation = nullptr;
    bool stopped = false;
    // Start equal to the defaults MainWindowPrivate emits outside factory-technician mode.
    int alarmSignature = defaultAlarmSignature;
    int alarmImportance = 3;
    int alarmAction = 1;
    ModbusManager* const q;

public slots:
    void resetIteratorRegister(quint16 registerNumber, quint16 registerCount);
    void updateIteratorRegister(quint16 registerNumber, quint16 registerCount);
    void reversePropertyAnimation();
    void handleMotorShortcircuitAlarmConfirmation(quint16 registerNumber, quint16 registerCount);
};
