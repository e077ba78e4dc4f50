#pragma once

#include <QString>

class LocalServerThread;

class LocalServerPrivate
{
public:
    explicit LocalServerPrivate(const QString& name);
    ~LocalServerPrivate();

    LocalServerThread* const thread;
};
