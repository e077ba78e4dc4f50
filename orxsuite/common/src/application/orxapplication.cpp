#include "application/orxapplication.h"
#include "application/orxapplication_p.h"

#include <QCoreApplication>
#include <QLoggingCategory>

#include "helpers/logger.h"
#include "helpers/systemhelper.h"
#include "platform/consolecontrolhandler.h"

OrxApplicationPrivate::OrxApplicationPrivate(OrxApplication* q)
    : SingleApplicationPrivate(q)
{}

void OrxApplicationPrivate::init()
{
    SystemHelper::initConfigurationPath();
    QCoreApplication::setOrganizationName(QStringLiteral("Velstrom"));
    QCoreApplication::setApplicationName(QStringLiteral("Orvex"));
    QCoreApplication::setApplicationVersion(QStringLiteral("\"%1\"").arg(version));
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
    ConsoleControlHandler::install(&OrxApplication::consoleCtrlHandler);
}

OrxApplication::~OrxApplication() = default;

void OrxApplication::start()
{
    Q_D(OrxApplication);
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

bool OrxApplication::consoleCtrlHandler(unsigned long event)
{
    if (event <= 2) {
        // Runs on the console control thread: the quit is posted to the main event loop.
        if (QCoreApplication* app = QCoreApplication::instance())
            QMetaObject::invokeMethod(app, &QCoreApplication::quit, Qt::QueuedConnection);
    }
    return false;
}
