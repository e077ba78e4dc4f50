#include <QtTest>

#include "helpers/jsontext.h"

// JSON text from outside: an object that repeats a key is refused before Qt's parser sees it.
class TestJsonText : public QObject
{
    Q_OBJECT
private slots:
    void parse_data();
    void parse();
};

void TestJsonText::parse_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("repeated");
    QTest::newRow("object value repeated") << QByteArray(R"({"e":{"d":0},"e":""})") << true;
    QTest::newRow("array value repeated") << QByteArray(R"({"e":[1],"e":""})") << true;
    QTest::newRow("text value repeated") << QByteArray(R"({"e":"a","e":"b"})") << true;
    QTest::newRow("repeated in a nested object") << QByteArray(R"([{"x":{"e":{},"e":1}}])") << true;
    QTest::newRow("escaped spelling") << QByteArray(R"({"e":1,"\u0065":2})") << true;
    QTest::newRow("escaped and UTF-8 spelling") << QByteArray("{\"\xc3\xa9\":1,\"\\u00e9\":2}") << true;
    QTest::newRow("escaped and UTF-8 surrogate pair")
        << QByteArray("{\"\\ud83d\\ude00\":{},\"\xf0\x9f\x98\x80\":1}") << true;
    QTest::newRow("escaped quote in the key") << QByteArray(R"({"a\"b":{},"a\"b":2})") << true;
    QTest::newRow("key in sibling objects") << QByteArray(R"({"a":{"k":1},"b":{"k":2}})") << false;
    QTest::newRow("key at two depths") << QByteArray(R"({"k":{"k":{"k":1}},"j":1})") << false;
    QTest::newRow("key text as values") << QByteArray(R"({"a":"a","b":"a","c":["a","a"]})") << false;
    QTest::newRow("structure inside texts") << QByteArray(R"({"a":"{\"a\":1,","b":"]","c":"}"})") << false;
    QTest::newRow("objects in an array") << QByteArray(R"([{"a":1},{"a":2}])") << false;
    QTest::newRow("lone surrogates differ") << QByteArray(R"({"\ud800":{},"\udc00":1})") << false;
    QTest::newRow("keys differ in case") << QByteArray(R"({"a":1,"A":1})") << false;
    QTest::newRow("after a closed array") << QByteArray(R"({"a":[{"b":1}],"b":2})") << false;
}

void TestJsonText::parse()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, repeated);
    QCOMPARE(JsonText::hasRepeatedKey(text), repeated);
    QJsonParseError error;
    const QJsonDocument document = JsonText::parse(text, &error);
    if (repeated) {
        QVERIFY(document.isNull());
        QCOMPARE(error.error, QJsonParseError::IllegalValue);
    } else {
        QCOMPARE(error.error, QJsonParseError::NoError);
        QCOMPARE(document, QJsonDocument::fromJson(text));
    }
}

QTEST_GUILESS_MAIN(TestJsonText)
#include "tst_jsontext.moc"
