#pragma once

#include <QMetaType>
#include <QString>
#include <QVariantMap>

// What the discovery protocol learned about one device.
class EnetsInformation
{
public:
    QString hardwareAddress;
    QString ipAddress;
    QString name;
    QString description;
    QString ref;
    QString sn;
    QVariantMap additionalValues;

    // The text of an additional value, or defaultValue when the key is absent.
    QString value(const QString& key, const QString& defaultValue = QString()) const;
    // One line for the log; device texts have their control characters escaped.
    QString toString() const;

    // Takes every non-empty field of source that differs into target; empty source fields never
    // clear target fields. Returns whether target changed.
    static bool merge(EnetsInformation& target, const EnetsInformation& source);

    bool operator==(const EnetsInformation& other) const;
    bool operator!=(const EnetsInformation& other) const { return !(*this == other); }
};

Q_DECLARE_METATYPE(EnetsInformation)
