#pragma once

#include <QString>

// The maker's remote-support program, which the notifier starts from its own folder.
class QuickSupport
{
public:
    static QString programName(); // "Velhelp_gb"
    // Starts the program in folder detached, without arguments; false (and a critical line) when
    // it cannot be started.
    static bool start(const QString& folder);
};
