/*
 * Implements the shared program base. The constructor records the core application and installs a
 * console control handler that posts a quit to it. start() runs the set-up on every call, but
 * wires the aboutToQuit and logMessage forwards only on the first call. logMessage is forwarded
 * only after start(), since the logger is created in init().
 */
#include "application/orxapplication.h"
#include "application/orxapplication_p.h"

#include <QCoreApplication>
#include <QLoggingCategory>

#include "helpers/contextcallback.h"
#include "helpers/logger.h"
#include "helpers/systemhelper.h"
#include "platform/consolecontrolhandler.h"

namespace {
// Runs on the console control thread. Ctrl-C, Ctrl-Break and console closed quit the core
// application's event loop: the quit is posted to it, and dropped once it has gone.
bool quitOnConsoleEvent(const ContextCallback& core, unsigned long event)
{
    if (event <= 2)
        core.post([] { QCoreApplication::quit(); });
    return false;
}
} // namespace

OrxApplicationPrivate::OrxApplicationPrivate(OrxApplication* q)
    : SingleApplicationPrivate(q)
{}

void OrxApplicationPrivate::init()
{
    SystemHelper::initConfigurationPath();
    QCoreApplication::setOrganizationName(QStringLiteral("Velstrom"));
    QCoreApplication::setApplicationName(QStringLiteral("Orvex"));
    QCoreApplication::setApplicationVersion(QStringLiteral("\"%1\"").arg(version));
    // The logger is created only once, so repeated starts keep the same instance and its single
    // logMessage connection.
    if (!logger)
        logger = new Logger(this, true);
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.info=true"));
}

OrxApplication::OrxApplication(QObject* coreApplication, const QString& name, QObject* parent)
    : OrxApplication(*new OrxApplicationPrivate(this), coreApplication, name, parent)
{}

OrxApplication::OrxApplication(OrxApplicationPrivate& dd, QObject* coreApplication, const QString& name,
                               QObject* parent)
    : SingleApplication(dd, name, parent)
{
    Q_D(OrxApplication);
    d->coreApplication = coreApplication;
    // The callback captures a context for the given core application, or for the process's
    // QCoreApplication when none was given, and the quit is posted to that object.
    const ContextCallback core(coreApplication ? coreApplication : QCoreApplication::instance());
    ConsoleControlHandler::install([core](unsigned long event) { return quitOnConsoleEvent(core, event); });
}

OrxApplication::~OrxApplication() = default;

void OrxApplication::start()
{
    Q_D(OrxApplication);
    // Both forwards are connected only before the first start, so a second start() does not
    // forward each signal twice.
    if (!d->started && d->coreApplication)
        connect(d->coreApplication, SIGNAL(aboutToQuit()), this, SIGNAL(aboutToQuit()));
    d->init();
    if (!d->started)
        connect(d->logger, &Logger::logMessage, this, &OrxApplication::logMessage);
    d->started = true;
}

void OrxApplication::stop()
{}

int OrxApplication::exec()
{
    return QCoreApplication::exec();
}

QObject* OrxApplication::coreApplication() const
{
    Q_D(const OrxApplication);
    return d->coreApplication;
}

void OrxApplication::setVersion(const QString& version)
{
    Q_D(OrxApplication);
    d->version = version;
}
