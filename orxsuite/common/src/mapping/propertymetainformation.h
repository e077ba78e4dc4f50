#pragma once

#include <QString>

// A device property's format descriptor, such as "frrrr3.1TS": type letter, four access
// characters (FactoryTechnician first, User last), a precision field and a two-letter widget code.
class PropertyMetaInformation
{
public:
    PropertyMetaInformation() = default;
    explicit PropertyMetaInformation(const QString& descriptor);

    QString descriptor() const { return m_descriptor; }

    // 1 to 14 by the type letter, 0 for an unknown letter or an empty descriptor.
    int dataType() const;
    bool isFloat() const;
    bool isInteger() const;
    bool isNumeric() const;
    // Decimals of a floating-point descriptor; 0 for every other type.
    int precision() const;
    // 0 none, 1 read, 2 write, 3 read and write for the access level 0 (User) to 3.
    int accessRight(int level) const;
    bool canRead(int level) const { return accessRight(level) & 1; }
    bool canWrite(int level) const { return accessRight(level) & 2; }
    // 0 to 14 by the widget code, 15 when it is absent or unknown.
    int widgetCode() const;

    static constexpr int unknownWidget = 15;

private:
    QString m_descriptor;
};
