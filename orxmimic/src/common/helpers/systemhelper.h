#pragma once

#include <functional>

#include <QByteArray>
#include <QPointF>
#include <QRectF>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

// The simulator's system functions: configuration folder, device identifier, identity of the user,
// byte dumps and the converters that turn values of registered types into maps and back, with a
// few conversions and checks around them.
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

    // User, client and computer name ("user@client.computer"), each with its separator only where
    // present: USERNAME, CLIENTNAME and COMPUTERNAME, else USER or LOGNAME and the host name.
    static QString userIdentity();

    // The installation's machine id from the first of the files that holds one, in the form
    // 8-4-4-4-12; empty, with a warning, when none does.
    static QString machineId(const QStringList& files = machineIdFiles());
    static QStringList machineIdFiles();
    static QString productVersion();
    // Whether the process runs with administrator rights (root on Linux).
    static bool isUserAdmin();

    // "0x0 0x1F 0xFF": every byte in hexadecimal, separated by blanks.
    static QString toHexString(const QByteArray& data);

    // Byte-wise exclusive or, as long as key; data must be at least as long, else empty with a warning.
    static QByteArray xorBytes(const QByteArray& data, const QByteArray& key);
    // The text b hidden behind the keys a and c, as base64; a must be at least as long as c and c at
    // least as long as b (in UTF-8 bytes), else empty.
    static QString obfuscate(const QString& a, const QString& b, const QString& c);
    // The text that obfuscate hid behind a and c; empty when a key is shorter than it.
    static QString deobfuscate(const QString& a, const QString& encoded, const QString& c);

    // "x,y" and "x,y widthxheight", six significant digits each.
    static QString pointFToString(const QPointF& point);
    static QString rectFToString(const QRectF& rect);
    // The point of "x,y", else (0, 0); the rectangle of "x,y widthxheight", else a null one.
    static QPointF pointFFromString(const QString& text);
    static QRectF rectFFromString(const QString& text);

    // Processes the thread's events until the condition holds or timeoutMs has passed; whether it held.
    static bool waitFor(std::function<bool()> condition, int timeoutMs);
    // The entries of first that second lacks or holds with another value; nested maps compared entry
    // by entry, and kept only where they differ.
    static QVariantMap mapDifference(const QVariantMap& first, const QVariantMap& second);

    static void registerConverter(int typeId, ToFormFunction toForm, FromFormFunction fromForm);
    static bool hasConverter(int typeId);
    // Defined only for registered types (ask hasConverter first); others give an empty map or
    // an invalid value.
    static QVariantMap toStorableForm(const QVariant& value);
    static QVariant fromStorableForm(const QVariantMap& form, int typeId);
};
