/*
 * Holds one table entry with its cloud path, lower-cased property names, type, overrides and
 * behaviour flags, and answers lookups on them. Overrides map a key to a member map that may hold
 * a "property" member, a "value" member or both; overrideProperty and overrideValue read those
 * members.
 */
#include "mapping/parametermapping.h"

#include "mapping/mappingkeys.h"

ParameterMapping::ParameterMapping(const QString& cloudPath, const QVariantMap& entry,
                                   const QStringList& behaviors)
    : m_cloudPath(cloudPath)
    , m_type(entry.value(MappingKeyText::Type).toString())
    , m_overrides(entry.value(MappingKeyText::Override).toMap())
    , m_behaviors(behaviors)
    , m_entry(entry)
{
    const QStringList names = entry.value(MappingKeyText::Properties).toStringList();
    m_properties.reserve(names.size());
    // Names are lower-cased once here, so firstPresentProperty returns the lower-case form even
    // when the device spells the name differently.
    for (const QString& name : names)
        m_properties.append(name.toLower());
    // Duplicate flags passed in by the caller are dropped here as well.
    m_behaviors.removeDuplicates();
}

QVariant ParameterMapping::value(const QString& key) const
{
    return m_entry.value(key);
}

QString ParameterMapping::overrideProperty(const QString& key, const QString& fallback) const
{
    const QVariantMap member = m_overrides.value(key).toMap();
    const auto it = member.constFind(MappingKeyText::Property);
    // A present "property" member wins even when its text is empty.
    return it == member.cend() ? fallback : it.value().toString();
}

QVariant ParameterMapping::overrideValue(const QString& key, const QVariant& fallback) const
{
    const QVariantMap member = m_overrides.value(key).toMap();
    const auto it = member.constFind(MappingKeyText::Value);
    return it == member.cend() ? fallback : it.value();
}

void ParameterMapping::setSelectedProperty(const QString& name)
{
    // The selection is stored like any other override, under the "property" key, so
    // overrideProperty with that key returns it. A later call replaces it.
    m_overrides.insert(MappingKeyText::Property, QVariantMap{{MappingKeyText::Property, name}});
}

QString ParameterMapping::firstPresentProperty(const QStringList& names) const
{
    for (const QString& property : m_properties) {
        if (names.contains(property, Qt::CaseInsensitive))
            return property;
    }
    return {};
}
