#pragma once

#include "mapping/parametermappingbehavior.h"

// Cloud to device: a pending parameter transaction becomes a transaction of the property that is
// written (the "write" override's property, else the selected one), with the "write" value if set.
class DefaultTransactionBehavior : public ParameterMappingBehavior
{
    Q_OBJECT
public:
    explicit DefaultTransactionBehavior(QObject* parent = nullptr);
    ~DefaultTransactionBehavior() override;

    QVariantMap map(ParameterMapping& mapping, const QVariantMap& data) override;
};
