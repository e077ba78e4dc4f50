#pragma once

#include "mapping/valueparametermetamappingbehavior.h"

// An option list from the property's enumeration companions: "<name>_enums" ("0=Off,1=On"),
// continued in "<name>_enums2", "<name>_enums3", ... (or starting at "<name>_enums1").
class OptionParameterMetaMappingBehavior : public ValueParameterMetaMappingBehavior
{
    Q_OBJECT
public:
    explicit OptionParameterMetaMappingBehavior(QObject* parent = nullptr);
    ~OptionParameterMetaMappingBehavior() override;

    QString deviceDataType() const override;
    QVariantMap mapTypeMeta(const ParameterMapping& mapping, const QVariantMap& data) override;

    // The enumeration text of property, each companion's value followed by ",".
    static QString enumOptions(const QVariantMap& data, const QString& property);
    // {"value", "label", "color"} per option number, in ascending order.
    static QVariantList mapOptions(const QVariantMap& data, const QString& property);
    static QString optionColor(int number);
};
