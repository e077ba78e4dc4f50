#pragma once

#include <memory>

#include "application/orxapplication.h"

class OrxrenewPrivate;
class QCoreApplication;

// The updater: one pass per start that checks for a newer setup, downloads and verifies it,
// and starts it where the administrator allows that.
class Orxrenew : public OrxApplication
{
    Q_OBJECT
public:
    // How a pass ends.
    enum ExitCode
    {
        UpToDate = 0, // also: the update was downloaded (and started where allowed)
        CheckFailed = 1,
        DownloadFailed = 2,
        StartFailed = 3,
    };

    // argc is kept by reference by the core application: it must outlive this object.
    Orxrenew(int& argc, char** argv);
    ~Orxrenew() override;

    // May throw std::runtime_error when the configuration folder cannot be created.
    void start() override;

private:
    Q_DECLARE_PRIVATE(Orxrenew)
    std::unique_ptr<QCoreApplication> m_core;
};
