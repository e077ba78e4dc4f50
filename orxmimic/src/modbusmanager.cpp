/*
 * Simulates one device on a Modbus TCP slave: the constructor fills the property table, zeroes the
 * command and iterator holding registers and starts listening on the port. Reads of the iterator
 * register walk a master through propertyNumbers one entry per read, and writing 0 there starts
 * the walk over. A QPropertyAnimation drives the pressure property through
 * PropertyAnimationWrapper between the two set points and back until stopAnimation. The motor
 * alarm fills a block of alarm properties and is replaced by a follow-up alarm when a master
 * confirms it with action 0.
 */
#include "modbusmanager.h"
#include "modbusmanager_p.h"

#include <cmath>
#include <limits>

#include <QDateTime>
#include <QPropertyAnimation>

#include "helpers/mimiclogging.h"
#include "helpers/systemhelper.h"
#include "modbus/morvathmodbustcpslave.h"
#include "propertyanimationwrapper.h"

namespace {
constexpr quint16 pressure = 1016;
constexpr quint16 pressureLow = 2020;
constexpr quint16 pressureHigh = 2021;

// Seconds since the epoch as an unsigned int, the value stored in Alarm_Tick.
QVariant now()
{
    return uint(QDateTime::currentSecsSinceEpoch());
}
} // namespace

ModbusManagerPrivate::ModbusManagerPrivate(ModbusManager* q, quint16 port)
    : QObject(q)
    , q(q)
{
    slave = new MorvathModbusTcpSlave(this);
    // The two written-register slots each check the register number themselves, so both can share
    // holdingRegisterWritten.
    connect(slave, &MorvathModbusTcpSlave::holdingRegisterRead, this,
            &ModbusManagerPrivate::updateIteratorRegister);
    connect(slave, &MorvathModbusTcpSlave::holdingRegisterWritten, this,
            &ModbusManagerPrivate::resetIteratorRegister);
    connect(slave, &MorvathModbusTcpSlave::holdingRegisterWritten, this,
            &ModbusManagerPrivate::handleMotorShortcircuitAlarmConfirmation);
    addProperties();
    // Taken once, after addProperties, so the iterator walks exactly the properties registered
    // there.
    propertyNumbers = slave->propertyNumbers();
    slave->setHoldingRegister(iteratorRegister, 0);
    slave->setHoldingRegister(commandRegister, 0);
    slave->start(port);

    wrapper = new PropertyAnimationWrapper(this);
    wrapper->setSlave(slave);
    wrapper->setPropertyNumber(pressure);
    animation = new QPropertyAnimation(wrapper, "value", this);
    // Each finished sweep triggers reversePropertyAnimation, so the pressure runs back and forth,
    // one duration per direction.
    connect(animation, &QPropertyAnimation::finished, this, &ModbusManagerPrivate::reversePropertyAnimation);
    // 6 and 8 are used only if the set-point properties cannot be read as finite numbers that fit
    // an int; the table above gives them 6.0 and 8.0.
    animation->setStartValue(setPoint(pressureLow, 6));
    animation->setEndValue(setPoint(pressureHigh, 8));
    animation->setDuration(ModbusManager::defaultSweepDurationMs);
}

void ModbusManagerPrivate::addProperties()
{
    const QString identifier = SystemHelper::getIdentifier();
    const QString ram = QStringLiteral("ram");
    const QString eep = QStringLiteral("eep");
    const QString text = QStringLiteral("text");
    const QString handler = QStringLiteral("handler");
    slave->addProperty(QStringLiteral("ComprPressure"), 5.0f, ram, QStringLiteral("frrrr3.1"), 1016);
    slave->addProperty(QStringLiteral("ComprPressure_Unit"), QStringLiteral("bar"), text,
                       QStringLiteral("srrrr"), 1018);
    slave->addProperty(QStringLiteral("ComprPressure_Max"), 10.0f, eep, QStringLiteral("fwr__3.1"), 2019);
    slave->addProperty(QStringLiteral("ComprPressure_SetL"), 6.0f, eep, QStringLiteral("fwwwr3.1"), 2020);
    slave->addProperty(QStringLiteral("ComprPressure_SetH"), 8.0f, eep, QStringLiteral("fwwwr3.1"), 2021);
    slave->addProperty(QStringLiteral("Humidity"), 10, ram, QStringLiteral("prrrr3.0"), 1014);
    slave->addProperty(QStringLiteral("Humidity_SetH"), 20, eep, QStringLiteral("prrrr3.0"), 2013);
    slave->addProperty(QStringLiteral("Alarm"), 0, ram, QStringLiteral("drr__"), 1000);
    slave->addProperty(QStringLiteral("Alarm_Signature"), 0, ram, QStringLiteral("xrrrr"), 1001);
    slave->addProperty(QStringLiteral("Alarm_Id"), 0, ram, QStringLiteral("drr__"), 1002);
    slave->addProperty(QStringLiteral("Alarm_Sound"), 0, ram, QStringLiteral("drr__"), 1003);
    slave->addProperty(QStringLiteral("Alarm_Cnt"), 0, ram, QStringLiteral("drr__"), 1004);
    slave->addProperty(QStringLiteral("Alarm_Tick"), 0, ram, QStringLiteral("Trr__"), 1005);
    slave->addProperty(QStringLiteral("Alarm_Action"), 0, ram, QStringLiteral("dx___"), 4002);
    slave->addProperty(QStringLiteral("Alarm_Msg"), QStringLiteral("No event."), handler,
                       QStringLiteral("srrrr"), 4004);
    slave->addProperty(QStringLiteral("REF"), QStringLiteral("7730-18"), text, QStringLiteral("srrrr"), 5001);
    slave->addProperty(QStringLiteral("DEV_SN"), identifier, text, QStringLiteral("srrrr"), 5002);
    slave->addProperty(QStringLiteral("PCB_SN"), identifier, text, QStringLiteral("srrrr"), 5003);
    slave->addProperty(QStringLiteral("REF_Name"), QStringLiteral("Tarnix"), text, QStringLiteral("srrrr"),
                       5004);
    slave->addProperty(QStringLiteral("version"), QStringLiteral("0.0"), text, QStringLiteral("srrrr"), 5006);
    slave->addProperty(QStringLiteral("Care_TimeNext"), 200, handler, QStringLiteral("drrrr"), 4005);
}

// Rounds half away from zero: 6.4 gives 6, 7.5 gives 8, -2.5 gives -3; an unknown property number
// gives an invalid QVariant and returns previous.
int ModbusManagerPrivate::setPoint(quint16 number, int previous)
{
    const QVariant value = slave->propertyValue(number);
    const double number_ = value.toDouble();
    // A master may write any bit pattern: NaN, infinities and huge values keep the old end point.
    if (!value.isValid() || !std::isfinite(number_) ||
        std::round(number_) < std::numeric_limits<int>::min() ||
        std::round(number_) > std::numeric_limits<int>::max()) {
        qCWarning(lcGui) << "Ignoring set point" << value << "of property" << number;
        return previous;
    }
    return int(std::round(number_));
}

// Overwrites the whole alarm block; Alarm_Id, Alarm_Sound and Alarm_Cnt always get 2, 0 and 1, and
// Alarm_Tick the current time.
void ModbusManagerPrivate::writeAlarm(int importance, int signature, int action, const QString& message)
{
    slave->setPropertyValue(1000, importance);
    slave->setPropertyValue(1001, signature);
    slave->setPropertyValue(1002, 2);
    slave->setPropertyValue(1003, 0);
    slave->setPropertyValue(1004, 1);
    slave->setPropertyValue(1005, now());
    slave->setPropertyValue(4002, action);
    slave->setPropertyValue(4004, message);
}

void ModbusManagerPrivate::resetIteratorRegister(quint16 registerNumber, quint16 registerCount)
{
    // Only a two-register write starting exactly at the iterator register counts, and only if it
    // leaves 0 there; any other value stays as the master wrote it.
    if (registerNumber != iteratorRegister || registerCount != 2)
        return;
    if (slave->holdingRegister(iteratorRegister) != QVariant(0))
        return;
    iteratorIndex = 0;
    // With an empty list value(0) yields 0, so the register stays 0.
    const quint16 first = propertyNumbers.value(0);
    slave->setHoldingRegister(iteratorRegister, int(first));
    qCCritical(lcGui) << "Reset iterator to" << first;
}

void ModbusManagerPrivate::updateIteratorRegister(quint16 registerNumber, quint16 registerCount)
{
    if (registerNumber != iteratorRegister || registerCount != 2)
        return;
    // With propertyNumbers [a, b, c]: after a reset the register holds a; reported reads move it
    // to b, then c, then -1, where it stays until the next reset.
    if (iteratorIndex < propertyNumbers.size() - 1) {
        ++iteratorIndex;
        const quint16 number = propertyNumbers.at(iteratorIndex);
        slave->setHoldingRegister(iteratorRegister, int(number));
        qCCritical(lcGui) << "Updated iterator to" << number;
    } else {
        slave->setHoldingRegister(iteratorRegister, -1);
    }
}

void ModbusManagerPrivate::reversePropertyAnimation()
{
    // Set points are read again before each sweep, so a master's writes take effect at the next
    // turn; the current end points serve as fallbacks.
    animation->setStartValue(setPoint(pressureLow, animation->startValue().toInt()));
    animation->setEndValue(setPoint(pressureHigh, animation->endValue().toInt()));
    animation->setDirection(animation->direction() == QAbstractAnimation::Forward
                                ? QAbstractAnimation::Backward
                                : QAbstractAnimation::Forward);
    // Keeps a sweep that finishes after stopAnimation from starting again.
    if (!stopped)
        animation->start();
}

void ModbusManagerPrivate::handleMotorShortcircuitAlarmConfirmation(quint16 registerNumber,
                                                                    quint16 registerCount)
{
    if (registerNumber != alarmActionRegister || registerCount != 2)
        return;
    const int action = slave->propertyValue(4002).toInt();
    const int signature = slave->propertyValue(1001).toInt();
    // Only the current alarm confirmed with action 0 is replaced; the follow-up carries action 0
    // and its own signature, so it is not replaced again unless alarmSignature equals
    // followUpAlarmSignature.
    if (action != 0 || signature != alarmSignature)
        return;
    writeAlarm(4, followUpAlarmSignature, 0, QStringLiteral("Motor emergency operation."));
}

ModbusManager::ModbusManager(quint16 port, QObject* parent)
    : QObject(parent)
    , d(std::make_unique<ModbusManagerPrivate>(this, port))
{}

// The private part is a child object: the unique pointer deletes it before QObject would.
ModbusManager::~ModbusManager() = default;

MorvathModbusTcpSlave* ModbusManager::slave() const
{
    return d->slave;
}

void ModbusManager::setSweepDuration(int milliseconds)
{
    d->animation->setDuration(milliseconds);
}

void ModbusManager::startAnimation()
{
    // Cleared before start so reversePropertyAnimation keeps restarting the sweep.
    d->stopped = false;
    d->animation->start();
}

void ModbusManager::stopAnimation()
{
    d->stopped = true;
    d->animation->stop();
}

void ModbusManager::setAlarmId(int alarmId)
{
    // Stored only: written to the device by the next setMotorShortcircuitAlarm, and used at once
    // by the confirmation check.
    d->alarmSignature = alarmId;
}

void ModbusManager::setAlarmImportance(int alarmImportance)
{
    d->alarmImportance = alarmImportance;
}

void ModbusManager::setAlarmAction(int alarmAction)
{
    d->alarmAction = alarmAction;
}

void ModbusManager::setMotorShortcircuitAlarm()
{
    // Uses the values last given to the setters, or the defaults from ModbusManagerPrivate when
    // none were set.
    d->writeAlarm(d->alarmImportance, d->alarmSignature, d->alarmAction, QStringLiteral("Motor too hot."));
}

void ModbusManager::removeMotorShortcircuitAlarm()
{
    // Every alarm property writeAlarm sets is zeroed, and the message becomes an empty string.
    for (quint16 number : {1000, 1001, 1002, 1003, 1004, 1005, 4002})
        d->slave->setPropertyValue(number, 0);
    d->slave->setPropertyValue(4004, QString());
}
