#pragma once

#include <functional>

#include <QString>
#include <QVariantList>
#include <QVariantMap>

// Turns the property reader's flat list of property records into device data trees: one
// "PropertyDeviceData" node per property under deviceData.children.properties.children, keyed by
// the property's name. Keeps no state; any thread.
class RawDataFormatter
{
public:
    using Transformation = std::function<QVariantMap(const QVariantMap&)>;

    // Each node with its description: "properties" holding "number", "type", "meta" and "value".
    static QVariantMap formatMetaValue(const QVariantList& records);
    // Each node with "value" and "ts-mod-value" only.
    static QVariantMap formatValue(const QVariantList& records);

    static QVariantMap format(const QString& treeScope, const QString& nodeScope, const QVariantList& records,
                              const Transformation& transformation);
};
