/*
 * Turns command lines typed into the cloud program into calls on CloudStandIn and returns the
 * lines to print. run() splits a line into words, checks the command's word count and arguments,
 * and passes change and confirm to change(), which pushes a configuration change under a new
 * transaction id. list() reads the things, their stored data and the transaction reports. Errors
 * come back as one "error: ..." line rather than as a failure.
 */
#include "standincommands.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QUuid>

#include "cloudstandin.h"

namespace {
// Compact form keeps a JSON object on one output line.
QString compact(const QJsonObject& object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}
} // namespace

StandInCommands::StandInCommands(CloudStandIn* standIn)
    : standIn(standIn)
{}

QString StandInCommands::operationLine(const QString& operation, const QJsonObject& variables)
{
    return QStringLiteral("operation %1 %2").arg(operation, compact(variables));
}

QStringList StandInCommands::run(const QString& line)
{
    // simplified() collapses runs of whitespace, so "  list   T1 " gives the words list and T1. A
    // blank line gives no words, and value(0) then returns an empty string.
    const QStringList words = line.simplified().split(QLatin1Char(' '), Qt::SkipEmptyParts);
    const QString command = words.value(0);
    if (command.isEmpty())
        return {};
    if (command == QLatin1String("change") && words.size() >= 3) {
        QJsonArray values;
        for (const QString& pair : words.mid(2)) {
            // The pair must have a name before its first '=': "=x" and "x" are refused, while "a="
            // gives an empty value and "a=b=c" gives the value "b=c". One bad pair refuses the
            // whole command.
            const int equals = pair.indexOf(QLatin1Char('='));
            if (equals <= 0)
                return {QStringLiteral("error: name=value expected, not %1").arg(pair)};
            values << QJsonObject{{"name", pair.left(equals)}, {"value", pair.mid(equals + 1)}};
        }
        return change(words.at(1), values);
    }
    if (command == QLatin1String("confirm") && words.size() == 3)
        return change(words.at(1), {QJsonObject{{"name", "messages.confirm"}, {"value", words.at(2)}}});
    if (command == QLatin1String("delete") && words.size() == 2) {
        if (!standIn->thingIds().contains(words.at(1)))
            return {QStringLiteral("error: no thing %1").arg(words.at(1))};
        // The count returned is reported as the number of subscriptions.
        const int count = standIn->pushDeletion(words.at(1));
        return {QStringLiteral("deleted %1 (%2 subscriptions)").arg(words.at(1)).arg(count)};
    }
    // A word count that matches no form falls through to the usage line, for example "delete" on
    // its own or "confirm T1" without an id.
    if (command == QLatin1String("list") && words.size() <= 2)
        return list(words.value(1));
    return {QStringLiteral("error: commands are change <thing> <name>=<value>..., confirm <thing> "
                           "<message id>, delete <thing>, list [<thing>]")};
}

QStringList StandInCommands::change(const QString& thingId, const QJsonArray& values)
{
    if (!standIn->thingIds().contains(thingId))
        return {QStringLiteral("error: no thing %1").arg(thingId)};
    // A fresh UUID without braces becomes the transaction id of each push, so two identical
    // commands give two transactions.
    const QString transactionId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const int count =
        standIn->pushConfigurationChange(thingId, QStringLiteral("NEW_REQUEST"), transactionId, values);
    return {QStringLiteral("pushed %1 to %2 (%3 subscriptions)").arg(transactionId, thingId).arg(count)};
}

// With no id every thing gets one summary line. With an id the same line is followed by its times,
// config, meta, segment entries and the transactions reported for it. "end" closes the output
// every time, even after an error line, so a reader can tell where the answer stops.
QStringList StandInCommands::list(const QString& thingId) const
{
    QStringList lines;
    const QStringList ids = thingId.isEmpty() ? standIn->thingIds() : QStringList{thingId};
    for (const QString& id : ids) {
        const CloudStandIn::Thing thing = standIn->thing(id);
        // thing() is treated as having found nothing when the returned id is empty, which happens
        // for an id typed in the list command.
        if (thing.id.isEmpty()) {
            lines << QStringLiteral("error: no thing %1").arg(id);
            continue;
        }
        lines << QStringLiteral("thing %1 org=%2 sn=%3 model=%4 name=%5")
                     .arg(thing.id, thing.org, thing.serialnum, thing.model, thing.name);
        if (thingId.isEmpty())
            continue;
        lines << QStringLiteral("times %1").arg(compact(QJsonObject::fromVariantMap(thing.times)));
        // simplified() turns a config or meta that spans several lines into a single output line.
        lines << QStringLiteral("config %1").arg(QString::fromUtf8(thing.config).simplified());
        lines << QStringLiteral("meta %1").arg(QString::fromUtf8(thing.meta).simplified());
        // Segments are a map of maps, and each inner entry becomes a line of segment key, item key
        // and compact value.
        for (auto segment = thing.segments.cbegin(); segment != thing.segments.cend(); ++segment) {
            for (auto item = segment->cbegin(); item != segment->cend(); ++item)
                lines << QStringLiteral("%1 %2 %3").arg(segment.key(), item.key(), compact(item.value()));
        }
        for (const auto& report : standIn->transactionReports()) {
            if (report.thingId == id)
                lines << QStringLiteral("transaction %1 %2").arg(report.transactionId, report.state);
        }
    }
    lines << QStringLiteral("end");
    return lines;
}
