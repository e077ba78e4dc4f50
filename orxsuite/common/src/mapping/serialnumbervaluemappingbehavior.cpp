/*
 * Value behaviour for serial-number entries. Unlike the base lookup, it selects only a property
 * whose current value holds a usable serial number.
 */
#include "mapping/serialnumbervaluemappingbehavior.h"

#include "device/devicekeys.h"
#include "device/mappinghelper.h"
#include "mapping/mappingpaths.h"

SerialNumberValueMappingBehavior::SerialNumberValueMappingBehavior(QObject* parent)
    : DefaultValueMappingBehavior(parent)
{}

SerialNumberValueMappingBehavior::~SerialNumberValueMappingBehavior() = default;

bool SerialNumberValueMappingBehavior::isValidSerialNumber(const QString& text)
{
    const QString trimmed = text.trimmed();
    // Blank text and the not-set marker, in any letter case and with surrounding spaces, are both
    // rejected.
    return !trimmed.isEmpty() && trimmed.compare(DevicePropertyText::SerialNotSet, Qt::CaseInsensitive) != 0;
}

QString SerialNumberValueMappingBehavior::selectProperty(ParameterMapping& mapping, const QVariantMap& data)
{
    // Candidates are the keys of the property list's nodes.
    const QVariantMap nodes = MappingHelper::getMap(data, MappingPaths::propertyList());
    QStringList valid;
    for (auto it = nodes.cbegin(); it != nodes.cend(); ++it) {
        if (isValidSerialNumber(it.value().toMap().value(TreeKeyText::Value).toString()))
            valid.append(it.key());
    }
    // firstPresentProperty keeps table order, so the first listed property with a valid serial is
    // chosen. Unlike the base version, nothing is recorded in the mapping.
    return mapping.firstPresentProperty(valid);
}
