#include <QtTest>

#include <QProcess>
#include <QUdpSocket>

#include "childreport.h"
#include "netnspair.h"

// The simulator program in one network namespace; discovery replies reach its response port from
// the other, across a veth pair. Nothing is sent outside these two namespaces.
namespace {
constexpr quint16 responsePort = 45124;

struct Reply
{
    QByteArray datagram;
    // The warning the program logs for it; empty for none.
    QByteArray warning;
};

// The discovery side's warning and critical lines in an output written with the message pattern
// set below.
QList<QByteArray> complaints(const QByteArray& output)
{
    QList<QByteArray> lines;
    for (const QByteArray& line : output.split('\n')) {
        if (line.startsWith("warning enets: ") || line.startsWith("critical enets: "))
            lines.append(line);
    }
    return lines;
}
} // namespace

class TestOrxmimicDiscoveryReplies : public QObject
{
    Q_OBJECT
private slots:
    void repliesOnTheResponsePortAreJudged();
};

void TestOrxmimicDiscoveryReplies::repliesOnTheResponsePortAreJudged()
{
    const QString reason = NetnsPair::unavailableReason();
    if (!reason.isEmpty())
        QSKIP(qPrintable(QStringLiteral("Needs its own network namespaces: ") + reason));
    const QString program = qEnvironmentVariable("ORX_BIN_DIR") + QStringLiteral("/Orxmimic");
    QVERIFY2(QFileInfo::exists(program), qPrintable(program));

    NetnsPair pair(QStringLiteral("10.86.0"));
    const QString problem = pair.create();
    QVERIFY2(problem.isEmpty(), qPrintable(problem));

    // Each line of the program's output says its level.
    const QByteArray pattern = qgetenv("QT_MESSAGE_PATTERN");
    qputenv("QT_MESSAGE_PATTERN", "%{type} %{category}: %{message}");
    QProcess* simulator =
        pair.start(pair.deviceSide(), program, {QStringLiteral("--sn"), QStringLiteral("NS-1")},
                   QProcess::MergedChannels);
    pattern.isNull() ? qunsetenv("QT_MESSAGE_PATTERN") : qputenv("QT_MESSAGE_PATTERN", pattern);
    ChildReport& simulatorReport = pair.report(simulator);
    QVERIFY(simulator->waitForStarted());
    QByteArray output;
    const auto outputHolds = [&](const QByteArray& text) {
        output += simulatorReport.readAllStandardOutput();
        return output.contains(text) || simulator->state() == QProcess::NotRunning;
    };
    QVERIFY2(
        QTest::qWaitFor([&] { return outputHolds("Bound response socket 0.0.0.0 to port 45124"); }, 60000),
        output.constData());
    QVERIFY2(simulator->state() == QProcess::Running, output.constData());

    const QString entered = pair.enter(pair.peerSide());
    QVERIFY2(entered.isEmpty(), qPrintable(entered));
    QUdpSocket sender;
    const bool bound = sender.bind(QHostAddress(pair.peerAddress()), 0);
    pair.leave();
    QVERIFY(bound);

    const QByteArray identity = "\tTarnix 7730-18 NS-2\tOrxmimic";
    const QList<Reply> replies{
        {"d 02:00:00:00:00:0G 10.86.0.1" + identity,
         "warning enets: Invalid packet format d 02:00:00:00:00:0G 10.86.0.1" + identity +
             " hardware address invalid 02:00:00:00:00:0G"},
        {"dX", "warning enets: Invalid packet format dX"},
        {"d 02:4f:52:00:00:41 10.86.0.1" + identity, QByteArray()},
        {"g 02:4f:52:00:00:41\tdhcp=off\nREF=7730-18\n", QByteArray()},
    };
    // Each reply is followed by a marker that is logged: what the program said between the two
    // markers is what it said about the reply.
    int seen = output.size();
    for (int i = 0; i < replies.size(); ++i) {
        const Reply& reply = replies.at(i);
        const QByteArray marker = "d end-of-" + QByteArray::number(i);
        const QByteArray markerLine = "warning enets: Invalid packet format " + marker + '\n';
        for (const QByteArray& datagram : {reply.datagram, marker}) {
            QCOMPARE(sender.writeDatagram(datagram, QHostAddress(pair.deviceAddress()), responsePort),
                     qint64(datagram.size()));
        }
        QVERIFY2(QTest::qWaitFor([&] { return outputHolds(markerLine); }, 30000), output.constData());
        QVERIFY2(simulator->state() == QProcess::Running, output.constData());
        const int markerAt = output.indexOf(markerLine, seen);
        QVERIFY2(markerAt >= 0, output.constData());
        const QList<QByteArray> said = complaints(output.mid(seen, markerAt - seen));
        const QList<QByteArray> expected =
            reply.warning.isEmpty() ? QList<QByteArray>() : QList<QByteArray>{reply.warning};
        QVERIFY2(said == expected, output.mid(seen, markerAt - seen).constData());
        seen = markerAt + markerLine.size();
    }
}

QTEST_GUILESS_MAIN(TestOrxmimicDiscoveryReplies)
#include "tst_orxmimicdiscoveryreplies.moc"
