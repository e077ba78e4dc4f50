#pragma once

#include <memory>

#include <QObject>
#include <QString>

class ServiceBasePrivate;

// Runs an application as a service under the service manager or, with "-noservice", as a
// console program.
class ServiceBase : public QObject
{
    Q_OBJECT
public:
    ServiceBase(int argc, char** argv, const QString& serviceName, QObject* parent = nullptr);
    ~ServiceBase() override;

    int exec();
    int execNoService();
    int execService();

    QString serviceName() const;
    // Whether the arguments select console mode ("-noservice", exact and whole).
    static bool isNoService(int argc, char** argv);

public slots:
    virtual void start() = 0;
    virtual void stop() = 0;

protected:
    virtual bool createApplication() = 0;
    virtual int execApplication() = 0;
    virtual void destroyApplication() = 0;

    // The process arguments; the count is held here so that it outlives the core application,
    // which keeps a reference to it.
    int& argc();
    char** argv() const;
    // One line on standard error: another instance holds the service's name.
    void reportRunningInstance() const;

    ServiceBase(ServiceBasePrivate& dd, QObject* parent);
    std::unique_ptr<ServiceBasePrivate> const d_ptr;

private:
    Q_DECLARE_PRIVATE(ServiceBase)
};
