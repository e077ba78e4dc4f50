#pragma once

#include "application/servicebase.h"
#include "application/singleapplication.h"

// A service whose application object is of class T, built from the process arguments.
template <class T>
class Service : public ServiceBase
{
public:
    using ServiceBase::ServiceBase;

protected:
    bool createApplication() override
    {
        if (SingleApplication::isRunning(serviceName(), 1000)) {
            reportRunningInstance();
            return false;
        }
        m_application = new T(argc(), argv());
        // One that started at the same moment may have taken the name since the check above.
        if (m_application->isSecondInstance(5000)) {
            delete m_application;
            m_application = nullptr;
            reportRunningInstance();
            return false;
        }
        return true;
    }

    int execApplication() override { return m_application ? m_application->exec() : -1; }

    void destroyApplication() override
    {
        delete m_application;
        m_application = nullptr;
    }

    T* application() const { return m_application; }

private:
    T* m_application = nullptr;
};
