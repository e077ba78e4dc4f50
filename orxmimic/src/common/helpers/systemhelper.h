#pragma once

#include <functional>

#include <QByteArray>
#include <QString>
#include <QVariant>
#include <QVariantMap>

// The simulator's system functions: configuration folder, device identifier, byte dumps and the
// converters that turn values of registered types into maps and back.
class SystemHelper
{
public:
    using ToFormFunction = std::function<QVariantMap(const QVariant&)>;
    using FromFormFunction = std::function<QVariant(const QVariantMap&)>;

    // Fixes and creates the configuration folder and prints it on standard output.
    // Throws std::runtime_error "Configuration path is inaccessible." when it cannot be created.
    static void initConfigurationPath();
    // The folder for the given values of PROGRAMDATA and QM_PD (empty means unset).
    static QString configurationPathFor(const QString& programData, const QString& subFolder);
    static void setConfigurationPath(const QString& path);
    static QString configurationPath();

    // The serial number given on the command line; it wins over the cached identifier.
    static void setSerialNumber(const QString& serialNumber);
    static QString serialNumber();
    // The device identifier: the serial number when one is set, else the one kept in "sn_cache"
    // (a new UUID the first time). Worked out once per process.
    static QString getIdentifier();

    // Who is asking, as a discover request carries it: user "@" client "." computer, each part
    // and its separator only where set (USERNAME, CLIENTNAME, COMPUTERNAME; on Linux the user
    // falls back to USER or LOGNAME and the computer to the host name).
    static QString userIdentity();

    // "0x0 0x1F 0xFF": every byte in hexadecimal, separated by blanks.
    static QString toHexString(const QByteArray& data);

    static void registerConverter(int typeId, ToFormFunction toForm, FromFormFunction fromForm);
    static bool hasConverter(int typeId);
    // Defined only for registered types (ask hasConverter first); others give an empty map or
    // an invalid value.
    static QVariantMap toStorableForm(const QVariant& value);
    static QVariant fromStorableForm(const QVariantMap& form, int typeId);
};
