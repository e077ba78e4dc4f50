/*
 * Adapts a QPropertyAnimation to one slave property: the wrapper's value property reads and writes
 * the property whose number is set, through a slave held by a guarded pointer.
 */
#include "propertyanimationwrapper.h"

#include <cmath>

#include <QPointer>

#include "modbus/morvathmodbustcpslave.h"

class PropertyAnimationWrapperPrivate : public QObject
{
public:
    explicit PropertyAnimationWrapperPrivate(PropertyAnimationWrapper* q)
        : QObject(q)
        , q(q)
    {}

    // QPointer turns null when the slave is destroyed, after which value returns an invalid
    // QVariant and setValue does nothing.
    QPointer<MorvathModbusTcpSlave> slave;
    // 0 until setPropertyNumber is called.
    quint16 propertyNumber = 0;
    PropertyAnimationWrapper* const q;
};

PropertyAnimationWrapper::PropertyAnimationWrapper(QObject* parent)
    : QObject(parent)
    , d(std::make_unique<PropertyAnimationWrapperPrivate>(this))
{}

PropertyAnimationWrapper::~PropertyAnimationWrapper() = default;

QVariant PropertyAnimationWrapper::value() const
{
    return d->slave ? d->slave->propertyValue(d->propertyNumber) : QVariant();
}

MorvathModbusTcpSlave* PropertyAnimationWrapper::slave() const
{
    return d->slave;
}

quint16 PropertyAnimationWrapper::propertyNumber() const
{
    return d->propertyNumber;
}

void PropertyAnimationWrapper::setValue(const QVariant& value)
{
    if (!d->slave)
        return;
    // The animation hands fractions; the device shows whole numbers.
    d->slave->setPropertyValue(d->propertyNumber, float(std::round(value.toDouble())));
}

void PropertyAnimationWrapper::setSlave(MorvathModbusTcpSlave* slave)
{
    d->slave = slave;
}

void PropertyAnimationWrapper::setPropertyNumber(quint16 propertyNumber)
{
    d->propertyNumber = propertyNumber;
}
