#pragma once

#include <functional>

#include <QFile>
#include <QObject>
#include <QSocketNotifier>
#include <QString>

// The console of a development program: reads standard input line by line on this thread's
// event loop and prints lines to standard output at once.
class ConsoleLines : public QObject
{
public:
    // Each line read goes to onLine; at the end of input reading stops and the program runs on.
    explicit ConsoleLines(std::function<void(const QString&)> onLine, QObject* parent = nullptr);

    static void print(const QString& line);

private:
    QFile m_input;
    QSocketNotifier m_notifier;
};
