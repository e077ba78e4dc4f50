/*
 * Holds what a LocalServer needs beyond its interface: the thread it owns and deletes, and the
 * messages waiting for a handler.
 */
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

class LocalServerThread;

class LocalServerPrivate
{
public:
    explicit LocalServerPrivate(const QString& name);
    ~LocalServerPrivate();

    struct Message
    {
        QByteArray data;
        uint senderUid;
    };

    LocalServerThread* const thread;
    // Owner's thread only.
    QList<Message> kept;
};
