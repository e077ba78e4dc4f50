#pragma once

#include "mapping/valueparametermetamappingbehavior.h"

// A toggle group: created when the device has one of the entry's "depends" properties. Only its
// toggle element id comes from the entry; scopes, enabled flag and widget keep their defaults.
class GroupToggleParameterMetaMappingBehavior : public ValueParameterMetaMappingBehavior
{
    Q_OBJECT
public:
    explicit GroupToggleParameterMetaMappingBehavior(QObject* parent = nullptr);
    ~GroupToggleParameterMetaMappingBehavior() override;

    QVariantMap map(ParameterMapping& mapping, const QVariantMap& data) override;
    bool isGroup() const override;
    QString deviceDataType() const override;
    QVariantMap mapTypeMeta(const ParameterMapping& mapping, const QVariantMap& data) override;
};
