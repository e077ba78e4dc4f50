#pragma once

#include "mapping/parametermappingbehavior.h"

// Copies the selected property's value to the parameter: the parameter node becomes {"value": v}.
class DefaultValueMappingBehavior : public ParameterMappingBehavior
{
    Q_OBJECT
public:
    explicit DefaultValueMappingBehavior(QObject* parent = nullptr);
    ~DefaultValueMappingBehavior() override;

    QVariantMap map(ParameterMapping& mapping, const QVariantMap& data) override;
};
