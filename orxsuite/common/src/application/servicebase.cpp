/*
 * Drives the service lifecycle. exec() picks console or service mode from the arguments; each mode
 * creates the application, runs its event loop and destroys it afterwards. In console mode start
 * is queued to run once the loop is up. In service mode a ServiceController forwards the manager's
 * start and stop requests, and a dispatcher failure exits the loop with -1. Start-up exceptions
 * are caught in startApplication and end the loop with 1.
 */
#include "application/servicebase.h"
#include "application/servicebase_p.h"

#include <cstdio>
#include <exception>

#include <QCoreApplication>
#include <QStringList>
#include <QTimer>

#include "application/servicecontroller.h"

ServiceBasePrivate::ServiceBasePrivate(ServiceBase* q, int argc, char** argv, const QString& serviceName)
    : q_ptr(q)
    , argc(argc)
    , argv(argv)
    , serviceName(serviceName)
{}

ServiceBasePrivate::~ServiceBasePrivate() = default;

ServiceBase::ServiceBase(int argc, char** argv, const QString& serviceName, QObject* parent)
    : ServiceBase(*new ServiceBasePrivate(this, argc, argv, serviceName), parent)
{}

ServiceBase::ServiceBase(ServiceBasePrivate& dd, QObject* parent)
    : QObject(parent)
    , d_ptr(&dd)
{}

ServiceBase::~ServiceBase() = default;

bool ServiceBase::isNoService(int argc, char** argv)
{
    // A null argument vector never selects console mode.
    if (!argv)
        return false;
    for (int i = 0; i < argc; ++i) {
        if (argv[i] && QString::fromUtf8(argv[i]) == QLatin1String("-noservice"))
            return true;
    }
    return false;
}

int ServiceBase::exec()
{
    Q_D(ServiceBase);
    return isNoService(d->argc, d->argv) ? execNoService() : execService();
}

int ServiceBase::execNoService()
{
    Q_D(ServiceBase);
    if (!createApplication())
        return -1;
    // The zero timer fires only once execApplication's event loop runs, so start happens inside
    // the loop and its QCoreApplication::exit(1) can end that loop.
    QTimer::singleShot(0, d, [d] { d->startApplication(); });
    const int result = execApplication();
    destroyApplication();
    return result;
}

int ServiceBase::execService()
{
    Q_D(ServiceBase);
    if (!createApplication())
        return -1;
    auto* controller = new ServiceController(d->serviceName);
    connect(controller, &ServiceController::stop, d, [this] { stop(); });
    connect(controller, &ServiceController::start, d, [d] { d->startApplication(); });
    connect(controller, &ServiceController::failed, d, [] { QCoreApplication::exit(-1); });
    controller->startThread();
    const int result = execApplication();
    // finish() runs after the loop and before the controller and the application are deleted: it
    // reports stopped and joins the service thread.
    controller->finish();
    delete controller;
    destroyApplication();
    return result;
}

void ServiceBasePrivate::startApplication()
{
    Q_Q(ServiceBase);
    try {
        q->start();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        std::fflush(stderr);
        QCoreApplication::exit(1);
    }
}

QString ServiceBase::serviceName() const
{
    Q_D(const ServiceBase);
    return d->serviceName;
}

int& ServiceBase::argc()
{
    Q_D(ServiceBase);
    return d->argc;
}

char** ServiceBase::argv() const
{
    Q_D(const ServiceBase);
    return d->argv;
}

void ServiceBase::reportRunningInstance() const
{
    Q_D(const ServiceBase);
    const QByteArray line = d->serviceName.toLocal8Bit() + ": another instance is running\n";
    std::fputs(line.constData(), stderr);
    std::fflush(stderr);
}
