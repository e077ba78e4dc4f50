/*
 * Device-to-cloud value step: it reads the value of the property that selectProperty picks and
 * stores it at the parameter node under the mapping's cloud path.
 */
#include "mapping/defaultvaluemappingbehavior.h"

#include "device/devicekeys.h"
#include "device/mappinghelper.h"
#include "mapping/mappingpaths.h"

DefaultValueMappingBehavior::DefaultValueMappingBehavior(QObject* parent)
    : ParameterMappingBehavior(parent)
{}

DefaultValueMappingBehavior::~DefaultValueMappingBehavior() = default;

QVariantMap DefaultValueMappingBehavior::map(ParameterMapping& mapping, const QVariantMap& data)
{
    const QString property = selectProperty(mapping, data);
    // When no property matches, the tree is returned unchanged and the parameter keeps its earlier
    // node.
    if (property.isEmpty())
        return data;
    // A property node without "value" gives an invalid QVariant, and that is still written to the
    // parameter.
    const QVariant value =
        MappingHelper::getMap(data, MappingPaths::propertyNode(property)).value(TreeKeyText::Value);
    return MappingHelper::setMap(data, MappingPaths::parameterNode(mapping.cloudPath()),
                                 {{TreeKeyText::Value, value}});
}
