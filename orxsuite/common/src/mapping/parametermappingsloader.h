#pragma once

#include <QObject>
#include <QString>
#include <QVariantMap>
#include <QVector>

#include "mapping/parametermapping.h"

// Reads the built-in parameter mapping table (":/mapping/parameters.json") into a process-wide
// cache and selects the entries that apply to one device.
class ParameterMappingsLoader : public QObject
{
    Q_OBJECT
public:
    explicit ParameterMappingsLoader(QObject* parent = nullptr);
    ~ParameterMappingsLoader() override;

    // The whole table; empty while the resource cannot be read (every call tries again then).
    QVariantMap load();
    // The entries for the device whose meta-value tree is data: sections whose pattern matches
    // the device's type text, by key, and each section's entries by cloud path.
    QVector<ParameterMapping> mappingsFor(const QVariantMap& data);

    // "0x" and eight lower-case hex digits of the device's "DEV_TYPE" value (0 when absent).
    static QString deviceTypeText(const QVariantMap& data);
    static QString tableFile();
};
