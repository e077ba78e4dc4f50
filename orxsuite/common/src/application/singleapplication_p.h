#pragma once

#include <QObject>

class LocalServer;
class SingleApplication;

// A QObject so that the parts it holds can be its children; it has no parent of its own.
class SingleApplicationPrivate : public QObject
{
    Q_OBJECT
    Q_DECLARE_PUBLIC(SingleApplication)
public:
    explicit SingleApplicationPrivate(SingleApplication* q);
    ~SingleApplicationPrivate() override;

    SingleApplication* const q_ptr;
    LocalServer* localServer = nullptr;
    bool serverStarted = false;
};
