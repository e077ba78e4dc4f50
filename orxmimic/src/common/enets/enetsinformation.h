#pragma once

#include <QMetaType>
#include <QString>
#include <QVariantMap>

// What a discovery reply told about a device: a discover reply (responseType 0) fills the
// addresses, name and description, a get reply (responseType 2) the hardware address and values.
struct EnetsInformation
{
    int responseType = -1;
    QString hardwareAddress;
    QString ipAddress;
    QString name;
    QString description;
    QVariantMap additionalValues;
};

Q_DECLARE_METATYPE(EnetsInformation)
