#pragma once

#include <QObject>

class LocalServer;
class LocalServerThread;

class LocalServerPrivate : public QObject
{
    Q_OBJECT
public:
    LocalServerPrivate(LocalServer* q, const QString& name);
    ~LocalServerPrivate() override;

    LocalServer* q;
    LocalServerThread* thread;
};
