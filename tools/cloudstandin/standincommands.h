#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>

class CloudStandIn;

// The stand-in program's commands, one line each, and its one-line form of an operation.
class StandInCommands
{
public:
    explicit StandInCommands(CloudStandIn* standIn);

    // The lines the command prints. Commands:
    //   change <thing> <name>=<value>...   a new configuration-change request
    //   confirm <thing> <message id>       the confirmation of a message
    //   delete <thing>                     deletes the thing in the cloud
    //   list [<thing>]                     the things, or what one thing holds
    QStringList run(const QString& line);
    static QString operationLine(const QString& operation, const QJsonObject& variables);

private:
    QStringList change(const QString& thingId, const QJsonArray& values);
    QStringList list(const QString& thingId) const;

    CloudStandIn* const standIn;
    int transactions = 0;
};
