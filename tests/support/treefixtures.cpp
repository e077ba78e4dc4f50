/*
 * Helpers for tests that compare variant trees and watch log output. treeFromJson and treeText
 * convert between single-quoted JSON text and variant maps, sameTree compares two trees
 * recursively, and pendingTransaction builds a transaction tree through MappingHelper. LogCapture
 * shares one static CaptureState with captureHandler: its constructor installs the handler and
 * keeps the one it replaced, the handler stores messages of the chosen category, and the
 * destructor puts the earlier handler back and empties the state.
 */
#include "treefixtures.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QMutexLocker>
#include <QtGlobal>

#include "device/mappinghelper.h"

namespace {

// Shared by the handler and every LogCapture; the mutex guards all fields because the handler runs
// on whichever thread logs.
struct CaptureState
{
    QMutex mutex;
    QByteArray category;
    QList<QPair<QtMsgType, QString>> messages;
    QtMessageHandler previous = nullptr;
};

// A function-local static, so the state is built on first use and the same object serves every
// call.
CaptureState& captureState()
{
    static CaptureState state;
    return state;
}

// The category is compared by its text, so any logger whose category name matches is captured.
// Captured messages are not passed on; all others go to the handler that was installed before,
// after the lock has been released.
void captureHandler(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    CaptureState& state = captureState();
    {
        QMutexLocker locker(&state.mutex);
        if (context.category && state.category == context.category) {
            state.messages.append({type, message});
            return;
        }
    }
    if (state.previous)
        state.previous(type, context, message);
}

// The numeric types that sameTree treats as interchangeable, so a tree built from JSON can equal
// one written with integer literals.
bool isNumber(const QVariant& value)
{
    switch (value.userType()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
        return true;
    default:
        return false;
    }
}

} // namespace

QVariantMap treeFromJson(const char* json)
{
    QByteArray text(json);
    // Every single quote becomes a double quote, so strings in the fixture text cannot hold an
    // apostrophe.
    text.replace('\'', '"');
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text, &error);
    // On a parse error the document has no object, so the function returns an empty map after the
    // warning.
    if (error.error != QJsonParseError::NoError)
        qWarning("treeFromJson: %s in %s", qPrintable(error.errorString()), json);
    return document.object().toVariantMap();
}

QString treeText(const QVariant& tree)
{
    return QString::fromUtf8(QJsonDocument::fromVariant(tree).toJson(QJsonDocument::Compact));
}

bool sameTree(const QVariant& actual, const QVariant& expected)
{
    // Example: an int 1 and a double 1.0 match here, while 1 against the string "1" falls through
    // and fails on the type check below.
    if (isNumber(actual) && isNumber(expected))
        return actual.toDouble() == expected.toDouble();
    if (actual.userType() != expected.userType())
        return false;
    if (actual.userType() == QMetaType::QVariantMap) {
        const QVariantMap a = actual.toMap();
        const QVariantMap e = expected.toMap();
        // Map keys come back sorted, so equal key lists mean the same set of keys before the
        // values are compared one by one.
        if (a.keys() != e.keys())
            return false;
        for (auto it = a.cbegin(); it != a.cend(); ++it) {
            if (!sameTree(it.value(), e.value(it.key())))
                return false;
        }
        return true;
    }
    if (actual.userType() == QMetaType::QVariantList) {
        const QVariantList a = actual.toList();
        const QVariantList e = expected.toList();
        if (a.size() != e.size())
            return false;
        for (int i = 0; i < a.size(); ++i) {
            if (!sameTree(a.at(i), e.at(i)))
                return false;
        }
        return true;
    }
    // Types already match here, so two invalid variants, or two null pointer variants, count as
    // equal, while either kind still differs from an empty string or map.
    if (!actual.isValid() || actual.userType() == QMetaType::Nullptr)
        return true;
    return actual == expected;
}

// The state is single, so a second LogCapture built while one lives replaces the category and the
// saved handler of the first.
LogCapture::LogCapture(const char* category)
{
    CaptureState& state = captureState();
    QMutexLocker locker(&state.mutex);
    state.category = category;
    state.messages.clear();
    state.previous = qInstallMessageHandler(captureHandler);
}

LogCapture::~LogCapture()
{
    CaptureState& state = captureState();
    // The earlier handler goes back first; the state is then emptied under the lock.
    qInstallMessageHandler(state.previous);
    QMutexLocker locker(&state.mutex);
    state.category.clear();
    state.messages.clear();
    state.previous = nullptr;
}

QStringList LogCapture::messages() const
{
    CaptureState& state = captureState();
    QMutexLocker locker(&state.mutex);
    QStringList texts;
    for (const auto& message : qAsConst(state.messages))
        texts.append(message.second);
    return texts;
}

QStringList LogCapture::warnings() const
{
    CaptureState& state = captureState();
    QMutexLocker locker(&state.mutex);
    QStringList texts;
    for (const auto& message : qAsConst(state.messages)) {
        if (message.first == QtWarningMsg)
            texts.append(message.second);
    }
    return texts;
}

// Each part's key gets ".transaction" appended, so a part "a.b" with value 5 is set at
// "a.b.transaction" as {state: Pending, value: 5}, beside the root's "deviceData.transaction" that
// carries the id.
QVariantMap pendingTransaction(const QString& id, const QVariantMap& parts)
{
    QVariantMap tree =
        MappingHelper::setValue({}, "deviceData.transaction", QVariantMap{{"id", id}, {"state", "Pending"}});
    for (auto it = parts.cbegin(); it != parts.cend(); ++it)
        tree = MappingHelper::setValue(tree, it.key() + ".transaction",
                                       QVariantMap{{"state", "Pending"}, {"value", it.value()}});
    return tree;
}
