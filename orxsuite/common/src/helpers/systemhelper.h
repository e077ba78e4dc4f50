#pragma once

#include <QByteArray>
#include <QString>

// The machine: configuration folder, machine id, client identity and operating system, and a few
// byte-text operations.
class SystemHelper
{
public:
    // Fixes and creates the configuration folder and prints it on standard output.
    // Throws std::runtime_error "Configuration path is inaccessible." when it cannot be created.
    static void initConfigurationPath();
    static QString configurationPath();
    // The folder for the given values of PROGRAMDATA and QM_PD (empty means unset).
    static QString configurationPathFor(const QString& programData, const QString& subFolder);

    // Creates the folder with every missing parent, each new level owner-only (0700).
    static bool createPrivateFolder(const QString& path);
    // Makes an existing file readable and writable by its owner only (0600).
    static bool restrictToOwner(const QString& filePath);

    static QString machineId();
    static QString userIdentity();
    static QString productType();
    static QString productVersion();
    static QString hostName();
    // Whether the process runs with administrator rights (root on Linux).
    static bool isAdministrator();

    // Byte-wise exclusive or, as long as b; a must be at least as long, else empty with a warning.
    static QByteArray xorBytes(const QByteArray& a, const QByteArray& b);
    // The UTF-8 text XOR both keys' UTF-8 bytes, as base64. Text and keys must be equally long in
    // bytes, else empty with a warning.
    static QString xorEncode(const QString& text, const QString& firstKey, const QString& secondKey);
    // Undoes xorEncode with the same keys; empty with a warning for operands of other lengths or
    // text that is not base64.
    static QString xorDecode(const QString& firstKey, const QString& encoded, const QString& secondKey);
    // "0x1 0xA 0xFF": every byte in hexadecimal, separated by blanks.
    static QString toHexString(const QByteArray& bytes);
};
