/*
 * Installs the build tree with cmake into a temporary stage and checks what lands there: the four
 * programs and their translations, the unit file's settings, the desktop entries, the versioned
 * library name and the heap allocator each program needs. Small helpers read [Service] settings
 * and [Desktop Entry] keys line by line, and read /proc entries of a running child. initTestCase
 * fills the stage, which every later test function reads through m_stage and unitFile(). The last
 * two heavy tests run the staged connector itself, once directly and once through systemd-run with
 * the unit's settings passed as properties.
 */
#include <unistd.h>

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include "childprocess.h"
#include "childreport.h"
#include "helpers/systemhelper.h"
#include "netnspair.h"

// The install into a stage under a prefix other than the configured one: the programs, their
// library and translations, and the systemd unit with its sandbox.
namespace {
struct Run : ChildResult
{
    // Standard output followed by standard error, used as failure text.
    QByteArray all() const { return out + err; }
};

// The default wait of 300000 ms (five minutes) is for the cmake installs; the other callers pass
// shorter times.
Run run(const QString& program, const QStringList& args,
        const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment(), int timeoutMs = 300000)
{
    return {ChildProcess::runProgram(program, args, env, timeoutMs)};
}

// The settings of a unit's [Service] section, in their order.
QList<QPair<QString, QString>> serviceSettings(const QString& unitFile)
{
    // An unreadable file gives an empty list, which later reads as every setting being absent.
    QList<QPair<QString, QString>> settings;
    QFile file(unitFile);
    if (!file.open(QIODevice::ReadOnly))
        return settings;
    bool inService = false;
    for (const QByteArray& raw : file.readAll().split('\n')) {
        const QString line = QString::fromUtf8(raw).trimmed();
        // Each bracketed line starts a section, and collection is on only inside [Service]; blank
        // lines, # comments and lines without = are dropped.
        if (line.startsWith(QLatin1Char('[')))
            inService = line == QLatin1String("[Service]");
        else if (inService && !line.isEmpty() && !line.startsWith(QLatin1Char('#')) && line.contains('='))
            settings.append({line.section('=', 0, 0), line.section('=', 1)});
    }
    return settings;
}

QString setting(const QString& unitFile, const QString& key)
{
    // The first entry with that key wins; an absent key gives an empty string.
    for (const auto& entry : serviceSettings(unitFile)) {
        if (entry.first == key)
            return entry.second;
    }
    return {};
}

// A key of a desktop entry file's [Desktop Entry] group.
QString desktopEntry(const QString& file, const QString& key)
{
    QFile entry(file);
    if (!entry.open(QIODevice::ReadOnly))
        return {};
    bool inGroup = false;
    for (const QByteArray& raw : entry.readAll().split('\n')) {
        const QString line = QString::fromUtf8(raw).trimmed();
        // Only keys in the [Desktop Entry] group count, and the first match is returned; the same
        // key in any other group is skipped.
        if (line.startsWith(QLatin1Char('[')))
            inGroup = line == QLatin1String("[Desktop Entry]");
        else if (inGroup && line.section('=', 0, 0) == key)
            return line.section('=', 1);
    }
    return {};
}

// Why the programs of this build link no heap allocator; empty when they do.
QString unlinkedHeapReason()
{
    // ORX_HEAP is a compile-time string; any value other than these two names a library that the
    // tests below expect as lib<ORX_HEAP>.so.
    if (QStringLiteral(ORX_HEAP) == QLatin1String("sanitizer"))
        return QStringLiteral("the sanitizer build runs on AddressSanitizer's allocator and links none");
    if (QStringLiteral(ORX_HEAP) == QLatin1String("glibc"))
        return QStringLiteral("ORX_HEAP=glibc: the programs run on the C library's heap, nothing is linked");
    return {};
}

// The names of a running process's threads, from /proc.
QStringList threadNames(qint64 pid)
{
    QStringList names;
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    // Each /proc/<pid>/task/<tid>/comm holds one thread's name and a newline, trimmed here; a
    // thread that ends between listing and reading is left out.
    for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(task + QStringLiteral("/comm")));
        if (comm.open(QIODevice::ReadOnly))
            names << QString::fromUtf8(comm.readAll()).trimmed();
    }
    return names;
}

QByteArray mappedFiles(qint64 pid)
{
    QFile maps(QStringLiteral("/proc/%1/maps").arg(pid));
    // Each maps line names the file behind a mapped region; a process that has already gone gives
    // an empty array.
    return maps.open(QIODevice::ReadOnly) ? maps.readAll() : QByteArray();
}

// Why a unit cannot be run with systemd-run here; empty when it can.
QString sandboxUnavailableReason()
{
    // Checked in this order, so the first missing condition is the one reported; namespace support
    // comes last.
    if (::geteuid() != 0)
        return QStringLiteral("running a unit with systemd-run needs root");
    if (!QFileInfo(QStringLiteral("/run/systemd/system")).isDir())
        return QStringLiteral("systemd is not the running service manager here (no /run/systemd/system)");
    if (QStandardPaths::findExecutable(QStringLiteral("systemd-run")).isEmpty())
        return QStringLiteral("systemd-run is not installed");
    return NetnsPair::unavailableReason();
}
} // namespace

class TestInstall : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void stageHoldsThePrograms();
    void unitStartsTheStagedConnector();
    void desktopEntriesStartTheStagedNotifier();
    void autostartUnderUsrGoesToEtc();
    void libraryNameCarriesTheVersion();
    void programsLinkTheHeap_data();
    void programsLinkTheHeap();
    void connectorRunsOnTheHeapWithItsSettings();
    void unitExposure();
    void sandboxedUnitRun();

private:
    QString unitFile() const
    {
        return m_stage.filePath(QStringLiteral("lib/systemd/system/orxlink.service"));
    }
    // Lives as long as the test object, so every test function reads the same install, and it is
    // removed at the end.
    QTemporaryDir m_stage;
};

void TestInstall::initTestCase()
{
    QVERIFY(m_stage.isValid());
    // If this install fails, initTestCase fails and Qt Test runs none of the test functions.
    const Run install =
        run(QStringLiteral(ORX_CMAKE_COMMAND), {QStringLiteral("--install"), QStringLiteral(ORX_BUILD_DIR),
                                                QStringLiteral("--prefix"), m_stage.path()});
    QVERIFY2(install.exitCode == 0, install.all().constData());
}

void TestInstall::stageHoldsThePrograms()
{
    for (const QString& file : {QStringLiteral("bin/Orxlink"), QStringLiteral("bin/Orxrenew"),
                                QStringLiteral("bin/Orxmimic"), QStringLiteral("bin/Orxbell")})
        QVERIFY2(QFileInfo(m_stage.filePath(file)).isExecutable(), qPrintable(file));
    for (const QString& folder : {QStringLiteral("Orxbell"), QStringLiteral("Orxmimic")}) {
        for (const QString& code : {QStringLiteral("de_DE"), QStringLiteral("en_GB")}) {
            const QString file = QStringLiteral("share/orvex/i18n/%1/%2.qm").arg(folder, code);
            QVERIFY2(QFileInfo::exists(m_stage.filePath(file)), qPrintable(file));
        }
    }

    // A staged program finds the staged library: the updater runs its pass (and fails its check).
    QTemporaryDir data;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PROGRAMDATA"), data.path());
    // Nothing listens on port 9 of the loopback address, so the check must fail. Exit code 1 and
    // this message show that the program loaded the staged library and ran its pass.
    env.insert(QStringLiteral("ORXUPDATE"), QStringLiteral("http://127.0.0.1:9/update?version=%1&id=%2"));
    const Run renew = run(m_stage.filePath(QStringLiteral("bin/Orxrenew")), {}, env, 60000);
    QVERIFY2(renew.exitCode == 1, renew.all().constData());
    QVERIFY2(renew.err.contains("Orxrenew: the update check failed: "), renew.err.constData());
}

void TestInstall::unitStartsTheStagedConnector()
{
    const QString execStart = setting(unitFile(), QStringLiteral("ExecStart"));
    // The stage's own path here shows that the unit file was written for the given prefix, not for
    // the configured one.
    QCOMPARE(execStart, m_stage.filePath(QStringLiteral("bin/Orxlink")));
    QVERIFY(QFileInfo(execStart).isExecutable());
    QCOMPARE(setting(unitFile(), QStringLiteral("StateDirectory")), QStringLiteral("Velstrom/Orvex"));
    // Owner-only access to the state folder, which the sandboxed run below checks on disk.
    QCOMPARE(setting(unitFile(), QStringLiteral("StateDirectoryMode")), QStringLiteral("0700"));
}

void TestInstall::desktopEntriesStartTheStagedNotifier()
{
    const QString program = m_stage.filePath(QStringLiteral("bin/Orxbell"));
    const QString menu = m_stage.filePath(QStringLiteral("share/applications/orxbell.desktop"));
    const QString autostart = m_stage.filePath(QStringLiteral("etc/xdg/autostart/orxbell.desktop"));
    QCOMPARE(desktopEntry(menu, QStringLiteral("Exec")), program);
    QCOMPARE(desktopEntry(menu, QStringLiteral("Type")), QStringLiteral("Application"));
    // A desktop login starts it without opening the sign-in page.
    QCOMPARE(desktopEntry(autostart, QStringLiteral("Exec")), program + QStringLiteral(" -s"));
    QCOMPARE(desktopEntry(autostart, QStringLiteral("Type")), QStringLiteral("Application"));
}

void TestInstall::autostartUnderUsrGoesToEtc()
{
    // A DESTDIR install for the /usr prefix, only the Unspecified component: the autostart entry
    // must go to etc under the root and not to usr/etc.
    QTemporaryDir root;
    QVERIFY(root.isValid());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DESTDIR"), root.path());
    const Run install =
        run(QStringLiteral(ORX_CMAKE_COMMAND),
            {QStringLiteral("--install"), QStringLiteral(ORX_BUILD_DIR), QStringLiteral("--prefix"),
             QStringLiteral("/usr"), QStringLiteral("--component"), QStringLiteral("Unspecified")},
            env);
    QVERIFY2(install.exitCode == 0, install.all().constData());
    QCOMPARE(desktopEntry(root.filePath(QStringLiteral("etc/xdg/autostart/orxbell.desktop")),
                          QStringLiteral("Exec")),
             QStringLiteral("/usr/bin/Orxbell -s"));
    QCOMPARE(desktopEntry(root.filePath(QStringLiteral("usr/share/applications/orxbell.desktop")),
                          QStringLiteral("Exec")),
             QStringLiteral("/usr/bin/Orxbell"));
    // No usr/etc folder may be made at all.
    QVERIFY(!QFileInfo::exists(root.filePath(QStringLiteral("usr/etc"))));
}

void TestInstall::libraryNameCarriesTheVersion()
{
    const QString readelf = QStandardPaths::findExecutable(QStringLiteral("readelf"));
    if (readelf.isEmpty())
        QSKIP("readelf (binutils) is not installed");
    // The full versioned name, such as liborxcommon.so.<ORX_VERSION>, under ORX_LIBDIR in the
    // stage.
    const QString name = QStringLiteral("liborxcommon.so.%1").arg(QStringLiteral(ORX_VERSION));
    const QString library = m_stage.filePath(QStringLiteral(ORX_LIBDIR "/") + name);
    QVERIFY2(QFileInfo::exists(library), qPrintable(library));
    const Run own = run(readelf, {QStringLiteral("-d"), library});
    // readelf -d prints the library's own name as "Library soname: [...]" and each needed library
    // as "Shared library: [...]"; both must carry the whole version.
    QVERIFY2(own.out.contains("Library soname: [" + name.toUtf8() + "]"), own.out.constData());
    const Run program = run(readelf, {QStringLiteral("-d"), m_stage.filePath(QStringLiteral("bin/Orxlink"))});
    QVERIFY2(program.out.contains("Shared library: [" + name.toUtf8() + "]"), program.out.constData());
}

// The heap allocator the build chose, linked into every program with its settings compiled in.
void TestInstall::programsLinkTheHeap_data()
{
    QTest::addColumn<QString>("program");
    // One row for each of the four programs.
    for (const char* program : {"Orxlink", "Orxbell", "Orxrenew", "Orxmimic"})
        QTest::newRow(program) << QString::fromLatin1(program);
}

void TestInstall::programsLinkTheHeap()
{
    QFETCH(QString, program);
    const QString reason = unlinkedHeapReason();
    if (!reason.isEmpty())
        QSKIP(qPrintable(reason));
    const QString readelf = QStandardPaths::findExecutable(QStringLiteral("readelf"));
    if (readelf.isEmpty())
        QSKIP("readelf (binutils) is not installed");
    const QString file = m_stage.filePath(QStringLiteral("bin/") + program);
    const Run needed = run(readelf, {QStringLiteral("-d"), file});
    // Matches the start of the needed entry up to ".so.", so any soname version of the allocator
    // passes.
    QVERIFY2(needed.out.contains("Shared library: [lib" ORX_HEAP ".so."), needed.out.constData());
    if (QStringLiteral(ORX_HEAP) == QLatin1String("jemalloc")) {
        // The program's own settings string, where the allocator looks for it.
        const Run symbols = run(readelf, {QStringLiteral("--dyn-syms"), QStringLiteral("-W"), file});
        QVERIFY2(QRegularExpression(QStringLiteral(R"(OBJECT +GLOBAL +DEFAULT +\d+ malloc_conf\n)"))
                     .match(QString::fromUtf8(symbols.out))
                     .hasMatch(),
                 symbols.out.constData());
    }
}

// The staged connector as it runs: the allocator in its memory, the settings compiled into it
// in force (jemalloc reports them when asked through MALLOC_CONF), and its purging thread.
void TestInstall::connectorRunsOnTheHeapWithItsSettings()
{
    const QString reason = unlinkedHeapReason();
    if (!reason.isEmpty())
        QSKIP(qPrintable(reason));
    QTemporaryDir data;
    QVERIFY(data.isValid());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PROGRAMDATA"), data.path());
    // jemalloc prints each option it sets to standard error when confirm_conf is true.
    env.insert(QStringLiteral("MALLOC_CONF"), QStringLiteral("confirm_conf:true"));
    QProcess connector;
    ChildReport connectorReport(connector);
    connector.setProcessEnvironment(env);
    connector.start(m_stage.filePath(QStringLiteral("bin/Orxlink")), {QStringLiteral("-noservice")});
    QVERIFY2(connector.waitForStarted(30000), qPrintable(connector.errorString()));
    const qint64 pid = connector.processId();
    if (QStringLiteral(ORX_HEAP) == QLatin1String("jemalloc")) {
        QByteArray err;
        // Output is appended on every try, so text read on earlier tries stays in err.
        QTRY_VERIFY2_WITH_TIMEOUT((err += connectorReport.readAllStandardError())
                                      .contains("<jemalloc>: -- Set conf value: confirm_conf:true\n"),
                                  err.constData(), 60000);
        // Every option of the program's own settings string is in force.
        const QRegularExpressionMatch settings =
            QRegularExpression(QStringLiteral(R"re(global variable malloc_conf\): "([^"]+)")re"))
                .match(QString::fromUtf8(err));
        QVERIFY2(settings.hasMatch(), err.constData());
        for (const QString& option : settings.captured(1).split(QLatin1Char(',')))
            QVERIFY2(err.contains("<jemalloc>: -- Set conf value: " + option.toUtf8() + '\n'),
                     err.constData());
        // Waits for the allocator's background thread to show up by name among the process's
        // threads.
        QTRY_VERIFY2_WITH_TIMEOUT(threadNames(pid).contains(QStringLiteral("jemalloc_bg_thd")),
                                  qPrintable(threadNames(pid).join(' ')), 30000);
    }
    // Checked for any linked allocator: its library file must be mapped into the connector.
    QTRY_VERIFY2_WITH_TIMEOUT(mappedFiles(pid).contains("/lib" ORX_HEAP ".so."), mappedFiles(pid).constData(),
                              30000);
    // Only the running state is checked here, so the connector is killed rather than stopped.
    connector.kill();
    connector.waitForFinished();
}

// systemd rates the unit's sandbox from 0 (locked down) to 10 (none): 5.0 at most.
void TestInstall::unitExposure()
{
    const QString analyze = QStandardPaths::findExecutable(QStringLiteral("systemd-analyze"));
    if (analyze.isEmpty())
        QSKIP("systemd-analyze is not installed (Debian package systemd; scripts/deps installs it)");
    const Run security =
        run(analyze, {QStringLiteral("security"), QStringLiteral("--offline=true"), unitFile()});
    const QRegularExpressionMatch overall =
        QRegularExpression(QStringLiteral("Overall exposure level for orxlink.service: ([0-9.]+)"))
            .match(QString::fromUtf8(security.all().constData()));
    QVERIFY2(overall.hasMatch(), security.all().constData());
    const double exposure = overall.captured(1).toDouble();
    QVERIFY2(exposure <= 5.0, security.out.constData());
}

// The staged ExecStart under the unit's own sandbox, in a network namespace of the test: its log
// and store in the state folder, a message to a notifier socket in /tmp, a discovery broadcast
// across the veth pair and its machine id.
void TestInstall::sandboxedUnitRun()
{
    const QString reason = sandboxUnavailableReason();
    if (!reason.isEmpty())
        QSKIP(qPrintable(reason));
    // The test serves the notifier socket itself, so it skips rather than displace one that is
    // already there.
    const QString notifierPath = QStringLiteral("/tmp/Orxbell");
    if (QFileInfo::exists(notifierPath))
        QSKIP("a notifier serves /tmp/Orxbell on this machine");

    NetnsPair pair(QStringLiteral("10.81.0"));
    const QString failed = pair.create();
    QVERIFY2(failed.isEmpty(), qPrintable(failed));
    // The fake device is taken from the test's own folder and runs on the device side for 300 s.
    QProcess* device = pair.start(
        pair.deviceSide(), QCoreApplication::applicationDirPath() + "/orxfakeenetsdevice",
        {"--hardware-address", "02:4f:52:00:00:24", "--address", pair.deviceAddress(), "--lifetime", "300"});
    QByteArray deviceOutput;
    // Output is gathered across tries until the device reports that it is ready.
    QTRY_VERIFY_WITH_TIMEOUT((deviceOutput += device->readAllStandardOutput()).contains("ready\n"), 30000);

    QLocalServer notifier;
    // Lets any user connect to the socket file, whichever user the unit runs as.
    notifier.setSocketOptions(QLocalServer::WorldAccessOption);
    QVERIFY2(notifier.listen(notifierPath), qPrintable(notifier.errorString()));
    QByteArray messages;
    // Every accepted connection appends what it reads to messages; the sockets belong to the
    // server and go with it.
    connect(&notifier, &QLocalServer::newConnection, this, [&] {
        while (QLocalSocket* socket = notifier.nextPendingConnection())
            connect(socket, &QLocalSocket::readyRead, this,
                    [socket, &messages] { messages += socket->readAll(); });
    });

    // The unit's own settings; only its names move aside, so that nothing of an installed
    // connector is touched.
    const QString name = QStringLiteral("orxinstalltest%1").arg(::getpid());
    // StateDirectory paths are relative to /var/lib, so this is where the renamed StateDirectory
    // below puts the log and the store.
    const QString state = QStringLiteral("/var/lib/%1/Velstrom/Orvex").arg(name);
    // Declared before systemd-run so that every return from here, failed or not, stops the
    // transient unit, clears its failed state and deletes its state tree.
    struct Cleanup
    {
        QString name;
        ~Cleanup()
        {
            run(QStringLiteral("systemctl"), {QStringLiteral("stop"), name + QStringLiteral(".service")});
            run(QStringLiteral("systemctl"),
                {QStringLiteral("reset-failed"), name + QStringLiteral(".service")});
            QDir(QStringLiteral("/var/lib/") + name).removeRecursively();
        }
    } cleanup{name};
    QStringList args{QStringLiteral("--unit=") + name};
    QString execStart;
    // Each [Service] setting becomes a --property. ExecStart is held back to be the command run,
    // Restart settings are dropped so a failed run is not started again, and the directory names
    // are moved to this run's own name.
    for (const auto& entry : serviceSettings(unitFile())) {
        QString value = entry.second;
        if (entry.first == QLatin1String("ExecStart")) {
            execStart = value;
            continue;
        }
        if (entry.first.startsWith(QLatin1String("Restart")))
            continue;
        if (entry.first == QLatin1String("RuntimeDirectory"))
            value = name;
        else if (entry.first == QLatin1String("StateDirectory"))
            value = name + QStringLiteral("/Velstrom/Orvex");
        else if (entry.first == QLatin1String("Environment") &&
                 value.startsWith(QLatin1String("SQLITE_TMPDIR=")))
            value = QStringLiteral("SQLITE_TMPDIR=") + state;
        args << QStringLiteral("--property=%1=%2").arg(entry.first, value);
    }
    // The unit joins the peer side's namespace, PROGRAMDATA points at the renamed state tree, and
    // the held-back ExecStart goes last as the command.
    args << QStringLiteral("--property=NetworkNamespacePath=/run/netns/") + pair.peerSide()
         << QStringLiteral("--setenv=PROGRAMDATA=/var/lib/") + name
         << QStringLiteral("--setenv=ORXENETSDETECTIONINTERVALMIN=1")
         << QStringLiteral("--setenv=ORXENETSDETECTIONINTERVALMAX=2") << execStart;
    const Run started =
        run(QStringLiteral("systemd-run"), args, QProcessEnvironment::systemEnvironment(), 60000);
    QVERIFY2(started.exitCode == 0, started.all().constData());

    // The device's output shows the connector's request arriving across the veth pair.
    QTRY_VERIFY_WITH_TIMEOUT((deviceOutput += device->readAllStandardOutput()).contains("request 44"), 60000);
    // A message holding /cloud/ reached the test's notifier socket.
    QTRY_VERIFY_WITH_TIMEOUT(messages.contains("/cloud/"), 60000);
    const QDir folder(state);
    QString log;
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            log.clear();
            for (const QString& file : folder.entryList({QStringLiteral("log_Orxlink_*.txt")})) {
                QFile f(folder.filePath(file));
                if (f.open(QIODevice::ReadOnly))
                    log += QString::fromUtf8(f.readAll());
            }
            return log.contains(QStringLiteral("Initialized Machine \"%1\"").arg(SystemHelper::machineId()));
        }(),
        60000);
    QVERIFY2(QFileInfo::exists(folder.filePath(QStringLiteral("Orxlink.db"))),
             qPrintable(folder.entryList().join(' ')));
    // Neither group nor others may read the state folder.
    QCOMPARE(QFileInfo(state).permissions() & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());

    const Run stopped =
        run(QStringLiteral("systemctl"), {QStringLiteral("stop"), name + QStringLiteral(".service")});
    QVERIFY2(stopped.exitCode == 0, stopped.all().constData());
    // log holds the text of the last poll above, read before the stop.
    QVERIFY2(!log.contains("cannot be raised"), qPrintable(log));
}

QTEST_GUILESS_MAIN(TestInstall)
#include "tst_install.moc"
