#pragma once

#include <QObject>
#include <QString>

class ServiceBase;

class ServiceBasePrivate : public QObject
{
    Q_OBJECT
public:
    ServiceBasePrivate(ServiceBase* q, int argc, char** argv, const QString& serviceName);

    int argc;
    char** argv;
    QString serviceName;
    ServiceBase* q;
};
