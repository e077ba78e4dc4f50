/*
 * Reads standard input through an unbuffered QFile watched by a read notifier, handing each line
 * to the callback, and prints through C stdio with an immediate flush.
 */
#include "consolelines.h"

#include <cstdio>

#include <unistd.h>

ConsoleLines::ConsoleLines(std::function<void(const QString&)> onLine, QObject* parent)
    : QObject(parent)
    , m_notifier(STDIN_FILENO, QSocketNotifier::Read)
{
    if (!m_input.open(STDIN_FILENO, QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        m_notifier.setEnabled(false);
        return;
    }
    connect(&m_notifier, &QSocketNotifier::activated, this, [this, onLine]() {
        const QByteArray line = m_input.readLine();
        // An empty read marks the end of input, so the notifier is switched off and stops firing;
        // lines passed on keep their newline.
        if (line.isEmpty()) {
            m_notifier.setEnabled(false);
            return;
        }
        onLine(QString::fromUtf8(line));
    });
}

void ConsoleLines::print(const QString& line)
{
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}
