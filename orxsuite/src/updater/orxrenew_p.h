#pragma once

#include "orxrenew.h"

#include <QString>
#include <QStringList>

#include "application/orxapplication_p.h"

class Downloader;
class QNetworkAccessManager;
class UpdateChecker;

class OrxrenewPrivate : public OrxApplicationPrivate
{
    Q_OBJECT
    Q_DECLARE_PUBLIC(Orxrenew)
public:
    explicit OrxrenewPrivate(Orxrenew* q);

    void init();
    void handleUpdateCheck(bool doUpdate, const QString& url, const QString& checksum);
    void startSetup(const QString& file);
    QString installPath() const;
    // Ends the pass with code once the event loop runs.
    void finish(int code);
    // Deletes the network clients and their manager while the core application still exists.
    void release();

    // The update URL: the template's lowest-numbered placeholder filled with the version, the next
    // with the machine id; a template without placeholders is used as it stands.
    static QString updateUrl(const QString& urlTemplate, const QString& version, const QString& machineId);
    // ORXUPDATE when set, else the built-in URL.
    static QString updateUrlTemplate();
    // The administrator's system-wide settings: "Velstrom/Orvex.conf" in the first folder of
    // XDG_CONFIG_DIRS (default /etc/xdg).
    static QString systemSettingsFile();
    // The folder the setup is saved in.
    static QString updateFolder();

    Downloader* downloader = nullptr;
    UpdateChecker* checker = nullptr;
    QNetworkAccessManager* manager = nullptr;

public slots:
    void deinit();
};
