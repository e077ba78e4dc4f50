#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// What the programs read from the operating system, in its Linux form.
class Platform
{
public:
    // Base of the configuration folder where PROGRAMDATA is unset: "/var/lib" for root (the
    // service), the user's data folder for anyone else.
    static QString defaultDataBase();

    // The installation's machine id in the form 8-4-4-4-12, read from the first source that
    // holds one; empty when none does.
    static QString machineId(const QStringList& sources = machineIdSources());
    static QStringList machineIdSources();
    // 32 hexadecimal digits (quotes and surrounding blanks dropped) in the form 8-4-4-4-12; empty otherwise.
    static QString formatMachineId(const QByteArray& raw);

    // The identity variables USERNAME, CLIENTNAME and COMPUTERNAME, with the fallbacks of this
    // system where they are unset: USER or LOGNAME for the user, the host name for the computer.
    static QString identityValue(const char* name);

    // Whether the process runs with administrator rights: its effective user id is root's.
    static bool isAdministrator();

    // Whether standard output reaches a terminal or the journal.
    static bool hasConsole();
    // Raises the process's soft limit of open files to its hard limit; soft gets the limit before,
    // raised the limit after (the hard limit on success). False when the limits cannot be read or set.
    static bool raiseOpenFileLimit(quint64* soft, quint64* raised);

    // Caps the heap arenas of the C library (glibc gives threads up to eight per core) at arenas,
    // the main one included. Takes effect only before threads have made more than eight; false
    // where the library has no such setting.
    static bool limitHeapArenas(int arenas);
    // The cap for the programs that run threads per device.
    static constexpr int manyThreadHeapArenas = 2;
    // Gives the heap's free pages back to the system, in every arena; false when there were none
    // or the library cannot.
    static bool releaseFreeHeap();
    // How often the programs that run threads per device release them.
    static constexpr int heapReleaseIntervalMs = 60000;

    // The user id of the process at the other end of a connected local socket; unknownUserId
    // when the system does not tell.
    static uint peerUserId(qintptr socketDescriptor);
    static constexpr uint unknownUserId = uint(-1);
};
