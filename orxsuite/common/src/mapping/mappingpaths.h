#pragma once

#include <QString>
#include <QStringList>
#include <QVariantMap>

// Places in a device data tree that the mappers read and write. Paths that hold a device
// property's name are lists, so that a name with a dot stays one key.
class MappingPaths
{
public:
    // "deviceData.children.properties.children"
    static QStringList propertyList();
    // The property list followed by name.
    static QStringList propertyNode(const QString& name);
    static QStringList propertyTransaction(const QString& name);
    // The node's "properties" map in a meta-value tree.
    static QStringList propertyProperties(const QString& name);
    // "deviceData.settings.pwrmode" gives deviceData, children, settings, children, pwrmode.
    static QStringList parameterNode(const QString& cloudPath);
    static QStringList parameterTransaction(const QString& cloudPath);

    // The device's property names as the tree spells them.
    static QStringList propertyNames(const QVariantMap& data);
    // The "properties" map of a property in a meta-value tree; empty when absent.
    static QVariantMap propertiesOf(const QVariantMap& data, const QString& name);
    // Whether the property list holds name (case ignored).
    static bool hasProperty(const QVariantMap& data, const QString& name);
};
