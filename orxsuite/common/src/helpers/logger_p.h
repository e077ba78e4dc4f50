/*
 * Declares the Qt message handler and back-pointer behind Logger.
 */
#pragma once

#include <QtGlobal>

class Logger;

class LoggerPrivate
{
public:
    explicit LoggerPrivate(Logger* q);

    static void messageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message);

    Logger* const q;
};
