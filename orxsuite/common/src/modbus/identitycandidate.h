#pragma once

#include <functional>

#include <QString>
#include <QVariant>
#include <QVariantMap>

class MorvathModbusTcpMaster;

// One identity property of a device to test against the expected serial or version: a property
// record ("name", "number", "value"; empty when the stored list has none) and the rule a value
// read from the device must pass.
class IdentityCandidate
{
public:
    using Validator = std::function<bool(const QVariant&)>;

    IdentityCandidate() = default;
    IdentityCandidate(const QVariantMap& property, Validator validate);

    // Every value passes.
    static bool acceptAll(const QVariant&) { return true; }

    bool isEmpty() const { return property.isEmpty(); }
    // Whether the stored value's text equals text.
    bool matchesValue(const QString& text) const;
    // The typed read of the stored number, its descriptor read from the device first.
    bool readRemoteValue(MorvathModbusTcpMaster* master, QVariant& value) const;
    // Whether the device reports, at the stored number, a valid value equal to the stored one.
    bool matchesRemote(MorvathModbusTcpMaster* master) const;

    QVariantMap property;
    Validator validate = acceptAll;

private:
    QString name() const;
    int number() const;
};
