/*
 * Checks that QuickSupport::start runs the program named by QuickSupport::programName from the
 * folder it is given. With no such file, start returns false and logs a critical message that
 * names the path; once an executable shell stub is there, start returns true and the stub runs
 * exactly once with no arguments.
 */
#include <QtTest>

#include <QFile>
#include <QTemporaryDir>

#include "quicksupport.h"

class TestQuickSupport : public QObject
{
    Q_OBJECT
private slots:
    void startsFromTheProgramFolder();
};

void TestQuickSupport::startsFromTheProgramFolder()
{
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString program = folder.filePath(QuickSupport::programName());
    // ignoreMessage also fails the test if this critical message is never logged, so the failed
    // start must name the full program path.
    QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("^Failed to start Velhelp: " +
                                                           QRegularExpression::escape(program)));
    QVERIFY(!QuickSupport::start(folder.path()));

    // A stub that notes each start.
    const QString marks = folder.filePath("starts");
    QFile stub(program);
    QVERIFY(stub.open(QIODevice::WriteOnly));
    // Each run appends its argument count ($#) as a line, so the file's content counts the runs
    // and their arguments.
    stub.write(QStringLiteral("#!/bin/sh\necho \"$#\" >> '%1'\n").arg(marks).toUtf8());
    stub.close();
    QVERIFY(stub.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    QVERIFY(QuickSupport::start(folder.path()));
    QFile started(marks);
    QTRY_VERIFY_WITH_TIMEOUT(started.exists() && started.size() > 0, 30000);
    // Gives a second run, if there were one, time to append its line before the file is read.
    QTest::qWait(200);
    QVERIFY(started.open(QIODevice::ReadOnly));
    QCOMPARE(started.readAll(), QByteArray("0\n")); // once, without arguments
}

QTEST_GUILESS_MAIN(TestQuickSupport)
#include "tst_quicksupport.moc"
