/*
 * Drives one update pass through Qt signals: init builds the network manager and an UpdateChecker,
 * whose answer reaches handleUpdateCheck, which creates a Downloader into the update folder, whose
 * saved file reaches startSetup. startSetup launches the setup only when the system settings file
 * sets StartSetup to true. Every path ends through finish, which queues QCoreApplication::exit
 * with an Orxrenew::ExitCode. The connections are direct, so each handler runs inside the emitting
 * call.
 */
#include "orxrenew.h"
#include "orxrenew_p.h"

#include <cstdio>

#include <QCoreApplication>
#include <QFile>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>

#include "downloader.h"
#include "helpers/systemhelper.h"
#include "updatechecker.h"

Q_LOGGING_CATEGORY(lcOrxrenew, "orxrenew")

namespace {
const char* const updaterVersion = "22.6.4.257";
const char* const builtInUpdateUrl = "https://" ORX_UPDATE_HOST "/update?version=%1&id=%2&brand=vq";

// The log file may not be where the user looks: the reason of a failed pass goes to standard error too.
void printFailure(const QString& text)
{
    const QByteArray line = "Orxrenew: " + text.toLocal8Bit() + '\n';
    std::fputs(line.constData(), stderr);
    std::fflush(stderr);
}

bool hasPlaceholder(const QString& text)
{
    // Matches a QString::arg marker such as %1 or %L2; arg() is called only while one is left,
    // since Qt warns when arg() finds no marker.
    static const QRegularExpression placeholder(QStringLiteral("%L?[0-9]"));
    return text.contains(placeholder);
}
} // namespace

OrxrenewPrivate::OrxrenewPrivate(Orxrenew* q)
    : OrxApplicationPrivate(q)
{}

void OrxrenewPrivate::release()
{
    delete downloader;
    downloader = nullptr;
    delete checker;
    checker = nullptr;
    delete manager;
    manager = nullptr;
}

QString OrxrenewPrivate::updateUrl(const QString& urlTemplate, const QString& version,
                                   const QString& machineId)
{
    // Each arg() fills the lowest-numbered marker left: "?version=%1&id=%2" with version 1.0 and
    // id ab gives "?version=1.0&id=ab"; a template with only %1 gets the version and never the id.
    QString url = urlTemplate;
    if (hasPlaceholder(url))
        url = url.arg(version);
    if (hasPlaceholder(url))
        url = url.arg(machineId);
    return url;
}

QString OrxrenewPrivate::updateUrlTemplate()
{
    // A variable that is set wins even when it is empty.
    if (qEnvironmentVariableIsSet("ORXUPDATE"))
        return qEnvironmentVariable("ORXUPDATE");
    return QString::fromLatin1(builtInUpdateUrl);
}

QString OrxrenewPrivate::systemSettingsFile()
{
    // First entry of the colon-separated list: "/a:/b" gives "/a"; unset, or starting with a
    // colon, gives empty and so /etc/xdg/Velstrom/Orvex.conf.
    QString folder = qEnvironmentVariable("XDG_CONFIG_DIRS").section(QLatin1Char(':'), 0, 0);
    if (folder.isEmpty())
        folder = QStringLiteral("/etc/xdg");
    return QStringLiteral("%1/%2/%3.conf").arg(folder, QStringLiteral("Velstrom"), QStringLiteral("Orvex"));
}

QString OrxrenewPrivate::updateFolder()
{
    return SystemHelper::configurationPath() + QStringLiteral("/update");
}

void OrxrenewPrivate::finish(int code)
{
    // Queued: a pass may end before the event loop runs, where exit() would be lost.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [code]() { QCoreApplication::exit(code); }, Qt::QueuedConnection);
}

void OrxrenewPrivate::init()
{
    qCInfo(lcOrxrenew) << Q_FUNC_INFO << " initializing ... ";
    SystemHelper::initConfigurationPath();
    manager = new QNetworkAccessManager(this);

    const QString url =
        updateUrl(updateUrlTemplate(), QString::fromLatin1(updaterVersion), SystemHelper::machineId());
    checker = new UpdateChecker(url, manager, this);
    // Direct connections: handlers run inside the checker's emit, and the checker has set its
    // error text before it emits error.
    connect(checker, &UpdateChecker::finished, this, &OrxrenewPrivate::handleUpdateCheck,
            Qt::DirectConnection);
    connect(
        checker, &UpdateChecker::error, this,
        [this]() {
            qCWarning(lcOrxrenew) << "error while checking for update updater stopped";
            printFailure(QStringLiteral("the update check failed: ") + checker->errorString());
            finish(Orxrenew::CheckFailed);
        },
        Qt::DirectConnection);
    // Same thread, so AutoConnection calls check() right now, before the event loop; a refused URL
    // fails at once, which is why finish() queues its exit.
    QMetaObject::invokeMethod(checker, &UpdateChecker::check, Qt::AutoConnection);
}

void OrxrenewPrivate::handleUpdateCheck(bool doUpdate, const QString& url, const QString& checksum)
{
    // No update, or a blank URL or checksum, ends the pass with code 0 and nothing downloaded.
    if (!doUpdate || url.trimmed().isEmpty() || checksum.trimmed().isEmpty()) {
        qCInfo(lcOrxrenew) << " everything is up to date ";
        finish(Orxrenew::UpToDate);
        return;
    }
    downloader = new Downloader(url, checksum, updateFolder(), manager, this);
    connect(downloader, &Downloader::finished, this, &OrxrenewPrivate::startSetup, Qt::DirectConnection);
    connect(
        downloader, &Downloader::error, this,
        [this]() {
            qCWarning(lcOrxrenew) << "error while downloading updater stopped";
            printFailure(QStringLiteral("the download failed: ") + downloader->errorString());
            finish(Orxrenew::DownloadFailed);
        },
        Qt::DirectConnection);
    downloader->start();
}

void OrxrenewPrivate::startSetup(const QString& file)
{
    const QSettings settings(systemSettingsFile(), QSettings::IniFormat);
    // Only "true" allows it: a text such as "no" would read as true for QVariant.
    const QString startSetup = settings.value(QStringLiteral("StartSetup")).toString().trimmed();
    if (startSetup.compare(QLatin1String("true"), Qt::CaseInsensitive) != 0) {
        qCInfo(lcOrxrenew).noquote() << "download successfully, the setup lies in" << file
                                     << "and was not started: StartSetup is not set in"
                                     << settings.fileName();
        finish(Orxrenew::UpToDate);
        return;
    }

    // With InstallPath "/opt/orvex" the setup gets "/verysilent" and "/dir=/opt/orvex"; without it
    // only "/verysilent".
    QStringList arguments{QStringLiteral("/verysilent")};
    const QString path = installPath();
    if (!path.isEmpty())
        arguments.append(QStringLiteral("/dir=%1").arg(path));
    qCInfo(lcOrxrenew) << "download successfully,  starting the setup: " << file
                       << " with params: " << arguments;

    // setPermissions sets exactly these flags: owner read, write and execute, nothing for group or
    // others.
    if (!QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner)) {
        qCCritical(lcOrxrenew) << "the setup could not be made executable: " << file;
        finish(Orxrenew::StartFailed);
        return;
    }
    // Detached, so the setup keeps running after this pass exits with code 0 just below.
    if (!QProcess::startDetached(file, arguments)) {
        qCCritical(lcOrxrenew) << "the setup could not be started: " << file;
        finish(Orxrenew::StartFailed);
        return;
    }
    finish(Orxrenew::UpToDate);
}

QString OrxrenewPrivate::installPath() const
{
    const QSettings settings(systemSettingsFile(), QSettings::IniFormat);
    const QString path = settings.value(QStringLiteral("InstallPath"), QString()).toString();
    qCInfo(lcOrxrenew) << "read install path: " << path;
    return path;
}

void OrxrenewPrivate::deinit()
{
    qCInfo(lcOrxrenew) << Q_FUNC_INFO << " deinitializing ... ";
    Q_Q(Orxrenew);
    q->stop();
}

Orxrenew::Orxrenew(int& argc, char** argv)
    : OrxApplication(*new OrxrenewPrivate(this), new QCoreApplication(argc, argv), QStringLiteral("Orxrenew"),
                     nullptr)
    , m_core(static_cast<QCoreApplication*>(coreApplication()))
{
    setVersion(QString::fromLatin1(updaterVersion));
}

Orxrenew::~Orxrenew()
{
    Q_D(Orxrenew);
    // Runs before m_core is destroyed, so the network objects go while the core application still
    // exists.
    d->release();
}

void Orxrenew::start()
{
    Q_D(Orxrenew);
    OrxApplication::start();
    // One pass at a time: the running one owns the update folder.
    if (isSecondInstance(5000)) {
        // A second instance queues exit code 0 and returns without init(): no request is sent and
        // deinit is never connected.
        qCInfo(lcOrxrenew) << "another update pass is running, this instance ends";
        d->finish(UpToDate);
        return;
    }
    d->init();
    connect(this, &OrxApplication::aboutToQuit, d, &OrxrenewPrivate::deinit);
}
