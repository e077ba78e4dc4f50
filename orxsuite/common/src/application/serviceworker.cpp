#include "application/serviceworker.h"

#include <QLoggingCategory>

#include "platform/servicecontrolapi.h"

Q_LOGGING_CATEGORY(lcService, "orx.service")

namespace {
// The service main and the handler are plain callbacks. The handler runs on the control thread
// whenever a control comes, also while the worker goes: it holds the lock while it uses the worker.
std::mutex currentLock;
ServiceWorker* currentWorker = nullptr;
} // namespace

ServiceWorker::ServiceWorker(const QString& serviceName, QObject* parent)
    : QObject(parent)
    , m_serviceName(serviceName)
{
    {
        std::lock_guard<std::mutex> current(currentLock);
        currentWorker = this;
    }
    // Before the service main has registered there is no handle: it reports "stopped" itself then.
    connect(
        this, &ServiceWorker::stopFinished, this,
        [this] {
            std::lock_guard<std::mutex> locker(m_lock);
            m_finished = true;
            if (m_statusHandle)
                reportStatus(ServiceControlApi::Stopped);
        },
        Qt::DirectConnection);
}

ServiceWorker::~ServiceWorker()
{
    std::lock_guard<std::mutex> current(currentLock);
    if (currentWorker == this)
        currentWorker = nullptr;
}

void ServiceWorker::dispatch()
{
    ServiceControlApi* api = ServiceControlApi::instance();
    if (api->startDispatcher(m_serviceName, &ServiceWorker::serviceMain))
        return;
    const unsigned long error = api->lastError();
    if (error == ServiceControlApi::errorNotStartedByServiceManager) {
        qCInfo(lcService).noquote() << "void __cdecl ServiceWorker::dispatch(void)"
                                    << "Service: " << m_serviceName << " starts in no service mode";
        emit start();
        return;
    }
    qCCritical(lcService).noquote() << "Service: " << m_serviceName << " dispatcher failed with error "
                                    << error;
    emit failed();
}

void ServiceWorker::setServiceStatus(int state)
{
    std::lock_guard<std::mutex> locker(m_lock);
    reportStatus(state);
}

void ServiceWorker::reportStatus(int state)
{
    // Once a stop is under way, a start that was still in progress reports nothing more.
    if (m_stopping && (state == ServiceControlApi::StartPending || state == ServiceControlApi::Running))
        return;
    if (state == ServiceControlApi::StopPending || state == ServiceControlApi::Stopped)
        m_stopping = true;
    m_currentState = state;
    ServiceControlApi::instance()->setStatus(m_statusHandle, state);
}

void ServiceWorker::serviceMain()
{
    // The worker outlives the service main: its thread waits for the dispatcher to return.
    ServiceWorker* worker = nullptr;
    {
        std::lock_guard<std::mutex> current(currentLock);
        worker = currentWorker;
    }
    if (!worker)
        return;
    const quintptr handle =
        ServiceControlApi::instance()->registerHandler(worker->m_serviceName, &ServiceWorker::handler);
    {
        std::lock_guard<std::mutex> locker(worker->m_lock);
        worker->m_statusHandle = handle;
        if (!handle)
            return;
        // The application has already ended: let the dispatcher return instead of starting it.
        if (worker->m_finished) {
            worker->reportStatus(ServiceControlApi::Stopped);
            return;
        }
    }
    handler(controlStart);
}

void ServiceWorker::handler(unsigned long control)
{
    std::lock_guard<std::mutex> current(currentLock);
    ServiceWorker* worker = currentWorker;
    if (!worker)
        return;
    if (control == ServiceControlApi::ControlStop) {
        qCInfo(lcService).noquote() << "void __cdecl ServiceWorker::handler(unsigned long)"
                                    << "Service: " << worker->m_serviceName << " stoping ... ";
        worker->setServiceStatus(ServiceControlApi::StopPending);
        emit worker->stop();
    } else if (control == controlStart) {
        qCInfo(lcService).noquote() << "void __cdecl ServiceWorker::handler(unsigned long)"
                                    << "Service: " << worker->m_serviceName << " starting ...";
        worker->setServiceStatus(ServiceControlApi::StartPending);
        emit worker->start();
        worker->setServiceStatus(ServiceControlApi::Running);
    }
}
