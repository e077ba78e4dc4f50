#pragma once

#include <QList>
#include <QLoggingCategory>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

// Builds a map from JSON text written with single quotes ({'a': {'b': null}}); JSON null becomes
// a null pointer variant, as in the schemas. An unparsable text fails the test through an empty map
// and a warning.
QVariantMap treeFromJson(const char* json);
// Compact JSON text of a tree, for failure messages.
QString treeText(const QVariant& tree);
// Deep equality that also tells null, invalid and empty values apart; numbers compare by value.
bool sameTree(const QVariant& actual, const QVariant& expected);
// A transaction tree as the cloud sync hands it to a device: the root and every part (a path to
// its value) "Pending", each part with its value.
QVariantMap pendingTransaction(const QString& id, const QVariantMap& parts);

// Collects the messages of one logging category while it lives.
class LogCapture
{
public:
    explicit LogCapture(const char* category);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    QStringList messages() const;
    QStringList warnings() const;
};

#define COMPARE_TREE(actual, expected)                                                                       \
    do {                                                                                                     \
        const QVariant actualTree_ = (actual);                                                               \
        const QVariant expectedTree_ = (expected);                                                           \
        QVERIFY2(sameTree(actualTree_, expectedTree_),                                                       \
                 qPrintable(QStringLiteral("\n   actual: %1\n expected: %2")                                 \
                                .arg(treeText(actualTree_), treeText(expectedTree_))));                      \
    } while (false)
