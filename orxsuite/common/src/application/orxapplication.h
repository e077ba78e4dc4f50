#pragma once

#include "application/singleapplication.h"

class OrxApplicationPrivate;

// A program of the suite: console control handling, start/stop hooks, the start-up set-up
// (configuration folder, names, logger) and the signals all programs share.
class OrxApplication : public SingleApplication
{
    Q_OBJECT
public:
    OrxApplication(QObject* coreApplication, const QString& name, QObject* parent = nullptr);
    ~OrxApplication() override;

    // May throw std::runtime_error "Configuration path is inaccessible.": the caller's start
    // boundary handles it.
    virtual void start();
    virtual void stop();
    int exec();

    QObject* coreApplication() const;

signals:
    void aboutToQuit();
    void logMessage(QString level, QString message);

protected:
    OrxApplication(OrxApplicationPrivate& dd, QObject* coreApplication, const QString& name, QObject* parent);
    // The program's version number, set by the program before start.
    void setVersion(const QString& version);

private:
    Q_DECLARE_PRIVATE(OrxApplication)
};
