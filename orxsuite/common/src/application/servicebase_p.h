#pragma once

#include <QObject>
#include <QString>

class ServiceBase;

// A QObject as the context of the controller's connections; it has no parent of its own.
class ServiceBasePrivate : public QObject
{
    Q_OBJECT
    Q_DECLARE_PUBLIC(ServiceBase)
public:
    ServiceBasePrivate(ServiceBase* q, int argc, char** argv, const QString& serviceName);
    ~ServiceBasePrivate() override;

    // The start boundary: a start-up error ends the event loop with a failure instead of
    // leaving it through the event loop.
    void startApplication();

    ServiceBase* const q_ptr;
    int argc;
    char** argv;
    QString serviceName;
};
