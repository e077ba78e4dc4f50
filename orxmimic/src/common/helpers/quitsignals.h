#pragma once

#include <memory>

#include <QObject>

class QuitSignalsPrivate;

// Ends the application's event loop on SIGTERM, SIGINT and SIGHUP, so that the program stops
// through its destructors (local socket and lock file removed) instead of dying. The signal
// handler only writes to a pipe; the quit happens on the thread that created the object, once its
// event loop runs. The default handlers are back when the object goes. One object per process.
class QuitSignals : public QObject
{
    Q_OBJECT
public:
    explicit QuitSignals(QObject* parent = nullptr);
    ~QuitSignals() override;

    // False when the pipe or the handlers could not be set up: the signals then end the process.
    bool isActive() const;

private:
    std::unique_ptr<QuitSignalsPrivate> const d;
};
