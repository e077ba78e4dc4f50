/*
 * Exercises UpdateChecker and two OrxrenewPrivate URL helpers with Qt Test. Reply parsing is
 * checked on bodies alone. The network tests start a FakeUpdateService, point a checker at it
 * through a QNetworkAccessManager, and watch the checker's finished and error signals and the
 * manager's finished signal with QSignalSpy. The service's answer kind and body are set before
 * check() is called, and a stalled answer holds the request until release(). Each network test
 * expects exactly one of the two checker signals for one check.
 */
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QtTest>

#include "fakeupdateservice.h"
#include "orxrenew_p.h"
#include "updatechecker.h"

using Answer = FakeUpdateService::Answer;

class TestUpdateChecker : public QObject
{
    Q_OBJECT
private slots:
    // Registering the pointer type lets QSignalSpy store the manager's finished arguments, so
    // ignoresOtherReplies can read them back with value<QNetworkReply*>().
    void initTestCase() { qRegisterMetaType<QNetworkReply*>(); }
    void parseReply_data();
    void parseReply();
    void checkAnswers_data();
    void checkAnswers();
    void refusedUrlSendsNothing_data();
    void refusedUrlSendsNothing();
    void stalledServiceFailsAfterTimeout();
    void ignoresOtherReplies();
    void updateUrlFillsPlaceholders_data();
    void updateUrlFillsPlaceholders();
    void updateUrlTemplate();
};

// valid is true only for a body that parses as a JSON object, even an empty one. update, url and
// checksum come only from fields of the expected type, and unknown keys such as "x" are ignored.
void TestUpdateChecker::parseReply_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<bool>("update");
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("checksum");

    QTest::newRow("full") << QByteArray(R"({"update":true,"data":"https://h/s.exe","checksum":"AB","x":1})")
                          << true << true << "https://h/s.exe"
                          << "AB";
    QTest::newRow("update false") << QByteArray(R"({"update":false})") << true << false << ""
                                  << "";
    QTest::newRow("empty object") << QByteArray("{}") << true << false << ""
                                  << "";
    // A string "true", a number and a null leave every field at its default while the object as a
    // whole still counts as valid.
    QTest::newRow("wrong types count as missing")
        << QByteArray(R"({"update":"true","data":5,"checksum":null})") << true << false << ""
        << "";
    // A JSON array is refused even though its element looks like a proper answer, because only a
    // top-level object is accepted.
    QTest::newRow("array") << QByteArray(R"([{"update":true}])") << false << false << ""
                           << "";
    QTest::newRow("not json") << QByteArray("<html>maintenance</html>") << false << false << ""
                              << "";
    QTest::newRow("empty body") << QByteArray() << false << false << ""
                                << "";
    QTest::newRow("truncated") << QByteArray(R"({"update":true,"data":"https://h/)") << false << false << ""
                               << "";
}

// QTEST compares each parsed field with the column of the same name in the current row.
void TestUpdateChecker::parseReply()
{
    QFETCH(QByteArray, body);
    const UpdateChecker::Reply reply = UpdateChecker::parseReply(body);
    QTEST(reply.valid, "valid");
    QTEST(reply.update, "update");
    QTEST(reply.url, "url");
    QTEST(reply.checksum, "checksum");
}

// failed tells which one of the checker's two signals the row expects. update is checked only when
// finished is expected.
void TestUpdateChecker::checkAnswers_data()
{
    QTest::addColumn<Answer>("answer");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<bool>("failed");
    QTest::addColumn<bool>("update");

    // The URL carries a query so that the test also checks that the link comes back unchanged.
    const QByteArray update = FakeUpdateService::checkReply(true, "https://h/setup.exe?sig=1", "ABCD");
    QTest::newRow("update") << Answer::Normal << update << false << true;
    QTest::newRow("no update") << Answer::Normal << FakeUpdateService::checkReply(false, {}, {}) << false
                               << false;
    QTest::newRow("404") << Answer::NotFound << update << true << false;
    QTest::newRow("not json") << Answer::NotJson << update << true << false;
    QTest::newRow("redirect") << Answer::Redirect << update << true << false;
    // A reply padded to the cap is read; one byte more is refused.
    const auto padded = [&update](qint64 size) {
        QByteArray body = update;
        const QByteArray pad = "\"pad\":\"\",";
        body.insert(1, pad);
        // Pad is 9 bytes long, so this inserts at offset 8, between the quotes of its empty value,
        // and the JSON stays valid. The filler length is size minus the current length, so the
        // body comes out at exactly size bytes. A 40-byte body padded to 100 becomes 49 bytes plus
        // 51 x's.
        body.insert(1 + pad.size() - 2, QByteArray(int(size - body.size()), 'x'));
        return body;
    };
    QTest::newRow("reply at the cap")
        << Answer::Normal << padded(UpdateChecker::maxReplyBytes) << false << true;
    QTest::newRow("reply over the cap")
        << Answer::Normal << padded(UpdateChecker::maxReplyBytes + 1) << true << false;
}

void TestUpdateChecker::checkAnswers()
{
    QFETCH(Answer, answer);
    QFETCH(QByteArray, reply);
    QFETCH(bool, failed);
    // Only the two padded rows are longer than 1000 bytes, so this confirms that the padding
    // produced exactly the cap or one byte more.
    if (reply.size() > 1000)
        QVERIFY(reply.size() == UpdateChecker::maxReplyBytes ||
                reply.size() == UpdateChecker::maxReplyBytes + 1);

    FakeUpdateService service;
    QVERIFY(service.start());
    service.setCheckAnswer(answer);
    service.setCheckReply(reply);

    QNetworkAccessManager manager;
    // The checker is handed the manager rather than owning one, and test cases share this setup
    // with their own service and manager.
    UpdateChecker checker(service.url("/update?version=1"), &manager);
    QSignalSpy finished(&checker, &UpdateChecker::finished);
    QSignalSpy error(&checker, &UpdateChecker::error);
    // Counting the manager's own finished signal shows when the single request has really ended,
    // not only when the checker has reported.
    QSignalSpy sent(&manager, &QNetworkAccessManager::finished);
    checker.check();
    // The end of the request is the last moment the checker could answer again.
    QTRY_VERIFY_WITH_TIMEOUT(sent.count() == 1 && finished.count() + error.count() >= 1, 30000);
    // Exactly one signal is allowed: an error after a finished, or a second finished, fails here.
    QCOMPARE(finished.count() + error.count(), 1);
    QCOMPARE(error.count(), failed ? 1 : 0);
    if (!failed) {
        QTEST(finished.at(0).at(0).toBool(), "update");
        if (finished.at(0).at(0).toBool()) {
            QCOMPARE(finished.at(0).at(1).toString(), QString("https://h/setup.exe?sig=1"));
            QCOMPARE(finished.at(0).at(2).toString(), QString("ABCD"));
        }
    }
    // A redirect is never followed.
    QCOMPARE(service.requests().size(), 1);
}

// Each URL must be refused before any request is made: plain http to another host, local schemes,
// an empty URL and an https URL without a host.
void TestUpdateChecker::refusedUrlSendsNothing_data()
{
    QTest::addColumn<QString>("url");
    QTest::newRow("plain http elsewhere") << "http://update.orvex.invalid/update?version=1";
    QTest::newRow("file") << "file:///etc/passwd";
    QTest::newRow("qrc") << "qrc:/DeviceData/x.json";
    QTest::newRow("empty") << "";
    QTest::newRow("no host") << "https:///update";
}

void TestUpdateChecker::refusedUrlSendsNothing()
{
    QFETCH(QString, url);
    QNetworkAccessManager manager;
    UpdateChecker checker(url, &manager);
    QSignalSpy finished(&checker, &UpdateChecker::finished);
    QSignalSpy error(&checker, &UpdateChecker::error);
    QSignalSpy sent(&manager, &QNetworkAccessManager::finished);
    checker.check();
    // The error may be emitted later rather than from inside check(), so the test waits for it.
    QTRY_COMPARE(error.count(), 1);
    // The short wait gives a late finished signal or a request that slipped out a chance to show
    // up before the counts are checked.
    QTest::qWait(50);
    QCOMPARE(finished.count(), 0);
    QCOMPARE(sent.count(), 0);
}

void TestUpdateChecker::stalledServiceFailsAfterTimeout()
{
    FakeUpdateService service;
    QVERIFY(service.start());
    service.setCheckAnswer(Answer::Stall);
    QNetworkAccessManager manager;
    UpdateChecker checker(service.url("/update"), &manager);
    // 300 ms is far below half of defaultTransferTimeoutMs, the most the wait below allows, so an
    // error in time can only come from this setting.
    const int timeoutMs = 300;
    checker.setTransferTimeout(timeoutMs);
    QSignalSpy finished(&checker, &UpdateChecker::finished);
    QSignalSpy error(&checker, &UpdateChecker::error);
    QElapsedTimer sinceStart;
    sinceStart.start();
    checker.check();
    // Ended by the time-out set, long before half the default one could run out.
    const bool failed =
        QTest::qWaitFor([&error] { return !error.isEmpty(); }, UpdateChecker::defaultTransferTimeoutMs / 2);
    QVERIFY2(failed, qPrintable(QStringLiteral("no error after %1 ms, time-out set %2 ms")
                                    .arg(sinceStart.elapsed())
                                    .arg(timeoutMs)));
    QCOMPARE(error.count(), 1);
    QCOMPARE(finished.count(), 0);
    // One stalled request means the checker sent the request once and did not retry after the
    // timeout.
    QCOMPARE(service.stalledCount(), 1);
}

void TestUpdateChecker::ignoresOtherReplies()
{
    FakeUpdateService service;
    QVERIFY(service.start());
    service.setCheckAnswer(Answer::Stall);
    service.setSetup("/setup.exe", "bytes");
    QNetworkAccessManager manager;
    UpdateChecker checker(service.url("/update"), &manager);
    QSignalSpy finished(&checker, &UpdateChecker::finished);
    QSignalSpy error(&checker, &UpdateChecker::error);
    checker.check();
    // Once the service holds the request, the checker's reply is pending while the other request
    // is made.
    QTRY_COMPARE_WITH_TIMEOUT(service.stalledCount(), 1, 30000);

    // Another client's reply on the same manager, here a failed one, is not the checker's. The
    // spy, connected after the checker, records the reply once the checker has seen it.
    QSignalSpy managerDone(&manager, &QNetworkAccessManager::finished);
    // The failing request shares the manager, so the checker also sees its finished signal and
    // must tell that it is not its own reply.
    QNetworkReply* other = manager.get(QNetworkRequest(QUrl(service.url("/elsewhere"))));
    // Qt calls slots in the order they were connected, so when this spy records, the checker's
    // slot has already handled the reply.
    QTRY_COMPARE_WITH_TIMEOUT(managerDone.count(), 1, 30000);
    QCOMPARE(managerDone.at(0).at(0).value<QNetworkReply*>(), other);
    QCOMPARE(finished.count() + error.count(), 0);

    // The body is set before release() so that the held request is answered with a no-update
    // reply, which must end in finished and not in error.
    service.setCheckReply(FakeUpdateService::checkReply(false, {}, {}));
    service.release();
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 30000);
    QCOMPARE(error.count(), 0);
}

// %1 takes the version and %2 the id, wherever they stand and in any order. A template without
// placeholders, or an empty one, comes back unchanged.
void TestUpdateChecker::updateUrlFillsPlaceholders_data()
{
    QTest::addColumn<QString>("urlTemplate");
    QTest::addColumn<QString>("expected");
    QTest::newRow("both") << "https://h/update?version=%1&id=%2&brand=vq"
                          << "https://h/update?version=22.6.4.257&id=MID&brand=vq";
    QTest::newRow("numbered out of order") << "https://h/u?id=%2&v=%1"
                                           << "https://h/u?id=MID&v=22.6.4.257";
    QTest::newRow("one") << "https://h/u?v=%1"
                         << "https://h/u?v=22.6.4.257";
    QTest::newRow("none") << "https://h/fixed?brand=vq"
                          << "https://h/fixed?brand=vq";
    QTest::newRow("empty") << ""
                           << "";
}

void TestUpdateChecker::updateUrlFillsPlaceholders()
{
    QFETCH(QString, urlTemplate);
    QTEST(OrxrenewPrivate::updateUrl(urlTemplate, "22.6.4.257", "MID"), "expected");
}

void TestUpdateChecker::updateUrlTemplate()
{
    // With ORXUPDATE unset the built-in template is used, and the test checks it only by its path,
    // scheme and host suffix.
    qunsetenv("ORXUPDATE");
    const QString builtIn = OrxrenewPrivate::updateUrlTemplate();
    QVERIFY2(builtIn.endsWith("/update?version=%1&id=%2&brand=vq"), qPrintable(builtIn));
    const QUrl filled(OrxrenewPrivate::updateUrl(builtIn, "22.6.4.257", "MID"));
    QCOMPARE(filled.scheme(), QString("https"));
    QVERIFY(filled.host().endsWith(".invalid"));

    // A set but empty ORXUPDATE yields an empty template, which differs from an unset one. A
    // non-empty value is returned as it is, placeholders included.
    qputenv("ORXUPDATE", "");
    QCOMPARE(OrxrenewPrivate::updateUrlTemplate(), QString());
    qputenv("ORXUPDATE", "https://other/u?v=%1");
    QCOMPARE(OrxrenewPrivate::updateUrlTemplate(), QString("https://other/u?v=%1"));
    // The variable is cleared again so that it cannot affect later tests in the same process.
    qunsetenv("ORXUPDATE");
}

QTEST_GUILESS_MAIN(TestUpdateChecker)
#include "tst_updatechecker.moc"
