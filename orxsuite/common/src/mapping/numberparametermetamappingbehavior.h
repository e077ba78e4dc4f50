#pragma once

#include "mapping/valueparametermetamappingbehavior.h"

// A number: limits, unit and step from companion properties ("<name>_Max", ...), precision from
// the descriptor, and ranges from the "<name>_SetL"/"_SetH", "_Warn..." and "_Crit..." properties.
class NumberParameterMetaMappingBehavior : public ValueParameterMetaMappingBehavior
{
    Q_OBJECT
public:
    explicit NumberParameterMetaMappingBehavior(QObject* parent = nullptr);
    ~NumberParameterMetaMappingBehavior() override;

    QString deviceDataType() const override;
    QVariantMap mapTypeMeta(const ParameterMapping& mapping, const QVariantMap& data) override;

    // The longest "_"-prefix of property that has a companion with suffix ("vac_pressure_Max",
    // then "vac_Max"); empty when the device has none.
    static QString companionProperty(const QVariantMap& data, const QString& property, const QString& suffix);
    // The unit of a descriptor's type letter; invalid for an empty descriptor or an unknown letter.
    static QVariant defaultUnit(const PropertyMetaInformation& meta);
    static QVariant defaultStep(const PropertyMetaInformation& meta);
    static QVariantList mapRanges(const QVariantMap& data, const QString& property);
};
