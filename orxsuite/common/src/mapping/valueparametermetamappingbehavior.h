#pragma once

#include <QStringList>

#include "mapping/parametermappingbehavior.h"
#include "mapping/propertymetainformation.h"

// Builds the parameter node of a plain value from the selected property's format descriptor,
// its companion properties and the entry's overrides; subclasses add their own keys.
class ValueParameterMetaMappingBehavior : public ParameterMappingBehavior
{
    Q_OBJECT
public:
    explicit ValueParameterMetaMappingBehavior(QObject* parent = nullptr);
    ~ValueParameterMetaMappingBehavior() override;

    QVariantMap map(ParameterMapping& mapping, const QVariantMap& data) override;

    virtual bool isGroup() const;
    virtual QString deviceDataType() const;
    // "enabled", "widget", "readScope" and "writeScope"; an invalid value leaves the schema default.
    virtual QVariantMap mapTypeMeta(const ParameterMapping& mapping, const QVariantMap& data);

    // Access levels in ascending order: "User", "Administrator", "Technician", "FactoryTechnician".
    static QStringList accessLevels();
    // The widget name of a descriptor's widget code; "Unknown" outside the table.
    static QString widgetName(int code);

protected:
    // The map building shared with the subclasses; the "depends" test of a group comes first.
    QVariantMap buildNode(ParameterMapping& mapping, const QVariantMap& data);

    // The "value" of a property in a meta-value tree; invalid when absent.
    static QVariant propertyValue(const QVariantMap& data, const QString& name);
    static PropertyMetaInformation propertyMeta(const QVariantMap& data, const QString& name);
};
