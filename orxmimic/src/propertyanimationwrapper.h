#pragma once

#include <memory>

#include <QObject>
#include <QVariant>

class MorvathModbusTcpSlave;
class PropertyAnimationWrapperPrivate;

// Lets a property animation write one device property of the slave.
class PropertyAnimationWrapper : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QVariant value READ value WRITE setValue)
public:
    explicit PropertyAnimationWrapper(QObject* parent = nullptr);
    ~PropertyAnimationWrapper() override;

    QVariant value() const;
    MorvathModbusTcpSlave* slave() const;
    quint16 propertyNumber() const;

public slots:
    // Stores the value rounded to a whole number, as a float.
    void setValue(const QVariant& value);
    void setSlave(MorvathModbusTcpSlave* slave);
    void setPropertyNumber(quint16 propertyNumber);

private:
    std::unique_ptr<PropertyAnimationWrapperPrivate> const d;
};
