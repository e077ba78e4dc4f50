/*
 * Meta step for a toggle group. The group's node is built through the base class only when the
 * device has at least one property named in the entry's "depends" list. The group's type meta
 * holds only the toggle element id.
 */
#include "mapping/grouptoggleparametermetamappingbehavior.h"

#include "mapping/mappingkeys.h"
#include "mapping/mappingpaths.h"

GroupToggleParameterMetaMappingBehavior::GroupToggleParameterMetaMappingBehavior(QObject* parent)
    : ValueParameterMetaMappingBehavior(parent)
{}

GroupToggleParameterMetaMappingBehavior::~GroupToggleParameterMetaMappingBehavior() = default;

bool GroupToggleParameterMetaMappingBehavior::isGroup() const
{
    return true;
}

QString GroupToggleParameterMetaMappingBehavior::deviceDataType() const
{
    return QStringLiteral("GroupToggleDeviceData");
}

QVariantMap GroupToggleParameterMetaMappingBehavior::map(ParameterMapping& mapping, const QVariantMap& data)
{
    // The device names are lowercased before the lookup but the "depends" entries are not, so
    // those entries must be written in lower case. For example, the device property "PwrMode"
    // matches "pwrmode" but does not match "PwrMode".
    const QStringList depends = mapping.value(MappingKeyText::Depends).toStringList();
    const QStringList names = MappingPaths::propertyNames(data);
    for (const QString& name : names) {
        if (depends.contains(name.toLower()))
            return buildNode(mapping, data);
    }
    return data;
}

QVariantMap GroupToggleParameterMetaMappingBehavior::mapTypeMeta(const ParameterMapping& mapping,
                                                                 const QVariantMap&)
{
    // QString() is passed as the default, so the id is a string even when the entry has no
    // override.
    return {
        {MappingKeyText::ToggleElementId, mapping.overrideValue(MappingKeyText::ToggleElementId, QString())}};
}
