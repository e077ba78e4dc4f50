#pragma once

#include <QPointer>

#include "application/singleapplication_p.h"

class Logger;
class OrxApplication;

class OrxApplicationPrivate : public SingleApplicationPrivate
{
    Q_OBJECT
    Q_DECLARE_PUBLIC(OrxApplication)
public:
    explicit OrxApplicationPrivate(OrxApplication* q);

    // Configuration folder, organisation and application names, version, logger and logging rules.
    void init();

    QPointer<QObject> coreApplication;
    Logger* logger = nullptr;
    QString version = QStringLiteral("0.0.0.2320");
    bool started = false;
};
