/*
 * Turns statement maps into SQL text plus positional bind values for create, update and select,
 * with where() shared by update and select. The table comes from the "table" entry. The entry
 * keyed by that table name holds column definitions for create, or the column list for select. Map
 * keys are visited in QVariantMap order, so columns, conditions and bound values all come out
 * sorted by key, which keeps each ? in step with its value.
 */
#include "storage/sqlstatement.h"

#include <QStringList>

namespace {
bool isText(const QVariant& value)
{
    // Only a genuine QString counts, not values that merely convert to text.
    return value.userType() == QMetaType::QString;
}

bool isNumber(const QVariant& value)
{
    // Bool and char types are not numbers here, so such a condition value is only usable bound.
    switch (value.userType()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Double:
    case QMetaType::Float:
        return true;
    default:
        return false;
    }
}
} // namespace

QString SqlStatement::table(const QVariantMap& statement)
{
    const QVariant table = statement.value(QStringLiteral("table"));
    return table.canConvert<QString>() ? table.toString() : QString();
}

QString SqlStatement::rowKey(const QVariantMap& statement)
{
    const QVariant object = statement.value(QStringLiteral("object"));
    // A non-text or empty object falls back to the table name.
    if (isText(object) && !object.toString().isEmpty())
        return object.toString();
    return table(statement);
}

QString SqlStatement::quoteIdentifier(const QString& name)
{
    QString quoted = name;
    // Example: a"b becomes "a""b".
    quoted.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

SqlStatement SqlStatement::create(const QVariantMap& statement)
{
    const QString t = table(statement);
    QStringList columns;
    const QVariant spec = statement.value(t);
    if (!t.isEmpty() && spec.canConvert<QVariantMap>()) {
        const QVariantMap columnSpecs = spec.toMap();
        for (auto it = columnSpecs.cbegin(); it != columnSpecs.cend(); ++it) {
            const QVariantMap column = it.value().toMap();
            const QVariant type = column.value(QStringLiteral("type"));
            // Each column spec may give type, key and autoincrement; a missing or non-text type
            // gives TEXT.
            QString definition = isText(type) ? QStringLiteral("%1 %2").arg(it.key(), type.toString())
                                              : QStringLiteral("%1 TEXT").arg(it.key());
            if (column.value(QStringLiteral("key")).toBool())
                definition = QStringLiteral("%1 PRIMARY KEY").arg(definition);
            if (column.value(QStringLiteral("autoincrement")).toBool())
                definition = QStringLiteral("%1 AUTOINCREMENT").arg(definition);
            columns.append(definition);
        }
    }
    if (t.isEmpty() || columns.isEmpty())
        return {};
    // Example: table log with {id: {type: INTEGER, key: true, autoincrement: true}, msg: {}} gives
    // CREATE TABLE log(id INTEGER PRIMARY KEY AUTOINCREMENT, msg TEXT);.
    return {QStringLiteral("CREATE TABLE %1(%2);").arg(t, columns.join(QStringLiteral(", "))), {}};
}

QString SqlStatement::where(const QVariantMap& statement, QVariantList* values)
{
    const QVariant whereValue = statement.value(QStringLiteral("where"));
    if (!whereValue.canConvert<QVariantMap>())
        return {};
    const QVariantMap conditions = whereValue.toMap();

    // Each connecting word joins its clause to the next emitted one, so none dangles at the end.
    QString clauses;
    QString pendingConnect;
    for (auto it = conditions.cbegin(); it != conditions.cend(); ++it) {
        // A condition is skipped without touching pendingConnect when it is not a map, lacks a
        // text operator or a value, or holds an unbound value that is neither text nor a number.
        if (!it.value().canConvert<QVariantMap>())
            continue;
        const QVariantMap condition = it.value().toMap();
        const QVariant op = condition.value(QStringLiteral("operator"));
        if (!isText(op) || !condition.contains(QStringLiteral("value")))
            continue;
        const QVariant value = condition.value(QStringLiteral("value"));
        QString right;
        // A bound value is appended to values, so values must be non-null whenever a condition
        // binds.
        if (condition.value(QStringLiteral("bind")).toBool()) {
            right = QStringLiteral("?");
            values->append(value);
        } else if (isText(value) || isNumber(value)) {
            right = value.toString();
        } else {
            continue;
        }
        if (!clauses.isEmpty())
            clauses += QLatin1Char(' ') + pendingConnect + QLatin1Char(' ');
        clauses += QStringLiteral("%1 %2 %3").arg(it.key(), op.toString(), right);
        const QVariant connect = condition.value(QStringLiteral("connect"));
        // Defaults to OR. Example: {a: {operator: =, value: 1, connect: AND}, b: {operator: >,
        // value: 2, bind: true}} gives WHERE a = 1 AND b > ? with values [2].
        pendingConnect = isText(connect) ? connect.toString() : QStringLiteral("OR");
    }
    return clauses.isEmpty() ? QString() : QStringLiteral("WHERE %1").arg(clauses);
}

SqlStatement SqlStatement::update(const QVariantMap& statement)
{
    const QString t = table(statement);
    if (t.isEmpty())
        return {};
    SqlStatement result;
    QString set;
    const QVariant setValue = statement.value(QStringLiteral("set"));
    // Text set is used verbatim. A map becomes quoted "column = ?" pairs whose values are appended
    // before where() adds its own, matching placeholder order. Any other set leaves SET empty.
    if (isText(setValue)) {
        set = setValue.toString();
    } else if (setValue.canConvert<QVariantMap>()) {
        const QVariantMap assignments = setValue.toMap();
        QStringList parts;
        for (auto it = assignments.cbegin(); it != assignments.cend(); ++it) {
            parts.append(QStringLiteral("%1 = ?").arg(quoteIdentifier(it.key())));
            result.values.append(it.value());
        }
        set = parts.join(QStringLiteral(", "));
    }
    const QString wherePart = where(statement, &result.values);
    // Example: set {name: x} and a bound where id = 3 give UPDATE t SET "name" = ? WHERE id = ?
    // with values [x, 3].
    result.text = QStringLiteral("UPDATE %1 SET %2 %3").arg(t, set, wherePart);
    return result;
}

SqlStatement SqlStatement::select(const QVariantMap& statement)
{
    const QString t = table(statement);
    if (t.isEmpty())
        return {};
    QStringList columns;
    const QVariant columnList = statement.value(t);
    // Columns come from a list under the table's own key; entries not convertible to text are
    // dropped, and no columns means *.
    if (columnList.canConvert<QVariantList>()) {
        const QVariantList list = columnList.toList();
        for (const QVariant& column : list) {
            if (column.canConvert<QString>())
                columns.append(column.toString());
        }
    }
    const QString columnPart = columns.isEmpty() ? QStringLiteral("*") : columns.join(QStringLiteral(" , "));

    QString orderPart;
    const QVariant orderValue = statement.value(QStringLiteral("order"));
    if (orderValue.canConvert<QVariantMap>()) {
        const QVariantMap order = orderValue.toMap();
        QStringList parts;
        for (auto it = order.cbegin(); it != order.cend(); ++it) {
            // Order maps each column to its direction text; non-text directions are dropped.
            if (isText(it.value()))
                parts.append(QStringLiteral("%1 %2").arg(it.key(), it.value().toString()));
        }
        if (!parts.isEmpty())
            orderPart = QStringLiteral("ORDER BY %1").arg(parts.join(QStringLiteral(" , ")));
    }

    SqlStatement result;
    const QString wherePart = where(statement, &result.values);
    // Empty where or order parts leave extra spaces in the text.
    result.text = QStringLiteral("SELECT %1 from %2 %3 %4").arg(columnPart, t, wherePart, orderPart);
    return result;
}
