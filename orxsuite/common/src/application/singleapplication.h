#pragma once

#include <memory>

#include <QObject>
#include <QString>

class LocalServer;
class SingleApplicationPrivate;

// Keeps a program to one instance through a named local socket that is also its message inbox.
class SingleApplication : public QObject
{
    Q_OBJECT
public:
    explicit SingleApplication(const QString& name, QObject* parent = nullptr);
    ~SingleApplication() override;

    static bool isRunning(const QString& name, int timeoutMs);
    // Whether another instance runs or is starting: one answered at construction, or one holds
    // the name the local server tried to take (waits up to timeoutMs for that try).
    bool isSecondInstance(int timeoutMs) const;
    LocalServer* localServer() const;

protected:
    SingleApplication(SingleApplicationPrivate& dd, const QString& name, QObject* parent);
    std::unique_ptr<SingleApplicationPrivate> const d_ptr;

private:
    Q_DECLARE_PRIVATE(SingleApplication)
};
