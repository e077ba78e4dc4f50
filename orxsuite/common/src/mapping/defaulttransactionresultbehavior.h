#pragma once

#include "mapping/parametermappingbehavior.h"

// Device to cloud: copies a property's finished transaction to the parameter.
class DefaultTransactionResultBehavior : public ParameterMappingBehavior
{
    Q_OBJECT
public:
    explicit DefaultTransactionResultBehavior(QObject* parent = nullptr);
    ~DefaultTransactionResultBehavior() override;

    QVariantMap map(ParameterMapping& mapping, const QVariantMap& data) override;
};
