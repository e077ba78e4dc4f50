#pragma once

#include "mapping/parametermappingbehavior.h"

// A successful parameter transaction goes to the selected property, to be read back.
class DefaultTransactionReadBehavior : public ParameterMappingBehavior
{
    Q_OBJECT
public:
    explicit DefaultTransactionReadBehavior(QObject* parent = nullptr);
    ~DefaultTransactionReadBehavior() override;

    QVariantMap map(ParameterMapping& mapping, const QVariantMap& data) override;
};
