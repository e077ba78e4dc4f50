#pragma once

#include <QObject>

class LocalServer;
class SingleApplication;

class SingleApplicationPrivate : public QObject
{
    Q_OBJECT
public:
    explicit SingleApplicationPrivate(SingleApplication* q);

    SingleApplication* q_ptr;
    LocalServer* localServer = nullptr;
    bool serverStarted = false;
};
