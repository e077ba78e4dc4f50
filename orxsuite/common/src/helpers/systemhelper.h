#pragma once

#include <QString>

// The machine: configuration folder, machine id, client identity and operating system.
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
};
