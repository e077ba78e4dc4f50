/*
 * Base class of the recipe slots. It provides the shared property lookup, which subclasses may
 * override; the serial-number behaviour does so to choose only properties that hold a usable
 * value.
 */
#include "mapping/parametermappingbehavior.h"

#include "mapping/mappingpaths.h"

ParameterMappingBehavior::ParameterMappingBehavior(QObject* parent)
    : QObject(parent)
{}

ParameterMappingBehavior::~ParameterMappingBehavior() = default;

QString ParameterMappingBehavior::findProperty(const ParameterMapping& mapping, const QVariantMap& data)
{
    return mapping.firstPresentProperty(MappingPaths::propertyNames(data));
}

QString ParameterMappingBehavior::selectProperty(ParameterMapping& mapping, const QVariantMap& data)
{
    const QString property = findProperty(mapping, data);
    if (!property.isEmpty())
        mapping.setSelectedProperty(property);
    return property;
}
