#pragma once

#include "mapping/defaultvaluemappingbehavior.h"

// Takes the first of the entry's properties whose value is a real serial number.
class SerialNumberValueMappingBehavior : public DefaultValueMappingBehavior
{
    Q_OBJECT
public:
    explicit SerialNumberValueMappingBehavior(QObject* parent = nullptr);
    ~SerialNumberValueMappingBehavior() override;

    // Not recorded in the mapping: the choice follows the values of every update.
    QString selectProperty(ParameterMapping& mapping, const QVariantMap& data) override;

    // Not blank and, blanks aside, not the "SN_not_set" marker (case ignored).
    static bool isValidSerialNumber(const QString& text);
};
