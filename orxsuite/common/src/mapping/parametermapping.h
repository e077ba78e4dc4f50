#pragma once

#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

// One entry of the parameter mapping table, bound to its cloud path ("deviceData.settings.pwrmode").
// The property selection records the chosen device property in the overrides ("property").
class ParameterMapping
{
public:
    ParameterMapping() = default;
    ParameterMapping(const QString& cloudPath, const QVariantMap& entry, const QStringList& behaviors);

    QStringList properties() const { return m_properties; }
    QString cloudPath() const { return m_cloudPath; }
    QString type() const { return m_type; }
    bool hasType() const { return !m_type.isEmpty(); }
    QVariantMap overrides() const { return m_overrides; }
    QStringList behaviors() const { return m_behaviors; }
    QVariantMap entry() const { return m_entry; }

    // The entry's field key; invalid when absent.
    QVariant value(const QString& key) const;
    // The "property" member of the override key, else fallback.
    QString overrideProperty(const QString& key, const QString& fallback) const;
    // The "value" member of the override key, else fallback.
    QVariant overrideValue(const QString& key, const QVariant& fallback) const;
    void setSelectedProperty(const QString& name);
    // The first of the entry's properties, in table order, that names holds (case ignored).
    QString firstPresentProperty(const QStringList& names) const;

private:
    QStringList m_properties;
    QString m_cloudPath;
    QString m_type;
    QVariantMap m_overrides;
    QStringList m_behaviors;
    QVariantMap m_entry;
};
