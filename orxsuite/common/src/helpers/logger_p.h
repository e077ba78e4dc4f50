#pragma once

#include <QObject>
#include <QtGlobal>

class Logger;

class LoggerPrivate : public QObject
{
    Q_OBJECT
public:
    explicit LoggerPrivate(Logger* q);

    static void messageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message);

    Logger* q;
};
