/*
 * Builds two named network namespaces joined by a veth pair for tests, with the process id in
 * their names. Names of runs whose process is gone are found and deleted. create must succeed
 * before start or enter; unavailableReason probes the machine once per process. Children run
 * through "ip netns exec", and the calling thread can enter one side and leave again. The
 * destructor kills the children, leaves and deletes every namespace it created.
 */
#include "netnspair.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QThread>

namespace {
const QString prefix = QStringLiteral("orxns");

// Namespaces of earlier runs whose process is gone (a crash or SIGKILL skips the destructor).
void removeStale()
{
    const NetnsPair::Command list = NetnsPair::ip({QStringLiteral("netns"), QStringLiteral("list")});
    // Capture 1 is the whole name and capture 2 the pid, e.g. "orxns4242_0p" gives pid 4242.
    static const QRegularExpression name(QStringLiteral("^(orxns(\\d+)_\\w+)\\b"),
                                         QRegularExpression::MultilineOption);
    auto it = name.globalMatch(QString::fromLocal8Bit(list.out));
    while (it.hasNext()) {
        const auto m = it.next();
        const pid_t pid = m.captured(2).toInt();
        // Only ESRCH proves the process is gone; a live process of another user (EPERM) keeps its
        // namespaces.
        if (pid != getpid() && kill(pid, 0) != 0 && errno == ESRCH)
            NetnsPair::ip({QStringLiteral("netns"), QStringLiteral("del"), m.captured(1)});
    }
}
} // namespace

NetnsPair::NetnsPair(const QString& subnet)
    : m_subnet(subnet)
{
    static int count = 0;
    // Names such as "orxns4242_0p" and "orxns4242_0d"; the static count keeps pairs in one process
    // apart.
    const QString base = QStringLiteral("%1%2_%3").arg(prefix).arg(getpid()).arg(count++);
    m_peerSide = base + QLatin1Char('p');
    m_deviceSide = base + QLatin1Char('d');
}

NetnsPair::~NetnsPair()
{
    // Shown as they are, before they are killed.
    for (Child& child : m_children)
        child.report.reset();
    for (Child& child : m_children) {
        if (child.process->state() != QProcess::NotRunning) {
            child.process->kill();
            // At most 5 s for each child.
            child.process->waitForFinished(5000);
        }
    }
    m_children.clear();
    // The thread returns home before the namespace it may sit in is deleted.
    leave();
    // The veth pair goes with the namespaces that hold its ends.
    for (const QString& name : m_created)
        ip({QStringLiteral("netns"), QStringLiteral("del"), name});
}

namespace {
// Moves the calling thread into the named namespace; home, when -1, receives the one it was in.
// Returns what failed.
QString enterNamespace(const QString& name, int& home)
{
    const int target =
        ::open(QStringLiteral("/run/netns/%1").arg(name).toLocal8Bit().constData(), O_RDONLY | O_CLOEXEC);
    if (target < 0)
        return QStringLiteral("open %1: %2").arg(name, QString::fromLocal8Bit(std::strerror(errno)));
    // When home is already set, the thread is away and the first saved namespace stays its home,
    // so nested enters return to the start.
    const int current = home >= 0 ? -1 : ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (home < 0 && current < 0) {
        const QString error = QString::fromLocal8Bit(std::strerror(errno));
        ::close(target);
        return QStringLiteral("open the current namespace: %1").arg(error);
    }
    // On failure both descriptors are closed and home stays as it was.
    if (::setns(target, CLONE_NEWNET) != 0) {
        const QString error = QString::fromLocal8Bit(std::strerror(errno));
        ::close(target);
        if (current >= 0)
            ::close(current);
        return QStringLiteral("setns %1: %2").arg(name, error);
    }
    ::close(target);
    if (current >= 0)
        home = current;
    return {};
}

// Moves the calling thread back into home, if set, and closes it; false when the move failed.
bool leaveNamespace(int& home)
{
    if (home < 0)
        return true;
    // home is closed and reset even when the move fails.
    const bool left = ::setns(home, CLONE_NEWNET) == 0;
    ::close(home);
    home = -1;
    return left;
}

// Tries what a pair needs: a named namespace, a veth pair in it and a way into it. Root alone is not
// enough: a container without CAP_SYS_ADMIN and CAP_NET_ADMIN refuses them.
QString probeNamespaces()
{
    if (QStandardPaths::findExecutable(QStringLiteral("ip")).isEmpty())
        return QStringLiteral("needs the program ip (iproute2) to create network namespaces");
    // Only for the messages.
    const QString user = geteuid() == 0 ? QStringLiteral("root") : QStringLiteral("a user who is not root");
    const QString name = QStringLiteral("%1%2_probe").arg(prefix).arg(getpid());
    NetnsPair::Command c = NetnsPair::ip({QStringLiteral("netns"), QStringLiteral("add"), name});
    if (c.exitCode != 0)
        return QStringLiteral("this machine refuses network namespaces to %1: ip netns add: %2")
            .arg(user, QString::fromLocal8Bit(c.out).trimmed());
    QString refused;
    // The veth pair is made inside the probe namespace, so deleting that namespace removes it.
    c = NetnsPair::ip({"-n", name, "link", "add", "veth0", "type", "veth", "peer", "name", "veth1"});
    if (c.exitCode != 0)
        refused = QStringLiteral("this machine refuses a veth pair to %1: ip link add: %2")
                      .arg(user, QString::fromLocal8Bit(c.out).trimmed());
    if (refused.isEmpty()) {
        int home = -1;
        const QString entered = enterNamespace(name, home);
        if (!entered.isEmpty())
            refused = QStringLiteral("this machine refuses to enter a network namespace to %1: %2")
                          .arg(user, entered);
        else if (!leaveNamespace(home))
            qFatal("NetnsPair: cannot return to the test's own network namespace");
    }
    // Deleted whichever step refused.
    NetnsPair::ip({QStringLiteral("netns"), QStringLiteral("del"), name});
    return refused;
}
} // namespace

QString NetnsPair::unavailableReason()
{
    // The machine's answer does not change while a test runs.
    static const QString reason = probeNamespaces();
    // A local static is initialised once, even with several threads.
    return reason;
}

QString NetnsPair::create()
{
    const QString reason = unavailableReason();
    if (!reason.isEmpty())
        return reason;
    // Runs before the new names are added.
    removeStale();
    for (const QString& name : {m_peerSide, m_deviceSide}) {
        const Command c = ip({QStringLiteral("netns"), QStringLiteral("add"), name});
        if (c.exitCode != 0)
            return QStringLiteral("ip netns add %1: %2").arg(name, QString::fromLocal8Bit(c.out).trimmed());
        // Recorded at once so the destructor deletes it even when a later step fails.
        m_created.append(name);
    }
    const QList<QStringList> steps{
        {"-n", m_peerSide, "link", "add", "veth0", "type", "veth", "peer", "name", "veth1", "netns",
         m_deviceSide},
        {"-n", m_peerSide, "addr", "add", peerAddress() + "/24", "broadcast", "+", "dev", "veth0"},
        {"-n", m_deviceSide, "addr", "add", deviceAddress() + "/24", "broadcast", "+", "dev", "veth1"},
        {"-n", m_peerSide, "link", "set", "lo", "up"},
        {"-n", m_deviceSide, "link", "set", "lo", "up"},
        {"-n", m_peerSide, "link", "set", "veth0", "up"},
        {"-n", m_deviceSide, "link", "set", "veth1", "up"},
    };
    for (const QStringList& step : steps) {
        const Command c = ip(step);
        if (c.exitCode != 0)
            return QStringLiteral("ip %1: %2").arg(step.join(' '), QString::fromLocal8Bit(c.out).trimmed());
    }
    // The pair's carrier comes up a moment after both ends: a program that looks for running
    // interfaces before then finds none and may not look again for a long time.
    QElapsedTimer clock;
    clock.start();
    for (const auto& end :
         {qMakePair(m_peerSide, QStringLiteral("veth0")), qMakePair(m_deviceSide, QStringLiteral("veth1"))}) {
        for (;;) {
            const Command c = ip({"-n", end.first, "-o", "link", "show", "dev", end.second});
            if (c.exitCode == 0 && c.out.contains("LOWER_UP"))
                break;
            // The 15 s are shared by both ends, counted from the first check.
            if (clock.hasExpired(15000))
                return QStringLiteral("%1 in %2 has no carrier: %3")
                    .arg(end.second, end.first, QString::fromLocal8Bit(c.out).trimmed());
            QThread::msleep(20);
        }
    }
    return {};
}

QProcess* NetnsPair::start(const QString& side, const QString& program, const QStringList& args,
                           QProcess::ProcessChannelMode mode)
{
    auto process = std::make_unique<QProcess>();
    // The report is attached before the process starts.
    auto report = std::make_unique<ChildReport>(*process);
    process->setProcessChannelMode(mode);
    process->start(QStringLiteral("ip"),
                   QStringList{QStringLiteral("netns"), QStringLiteral("exec"), side, program} + args);
    // The process is held by unique_ptr, so the returned pointer stays valid as the vector grows.
    m_children.push_back({std::move(process), std::move(report)});
    return m_children.back().process.get();
}

ChildReport& NetnsPair::report(const QProcess* process)
{
    for (const Child& child : m_children) {
        if (child.process.get() == process)
            return *child.report;
    }
    // qFatal does not return, so no reference is needed after it.
    qFatal("NetnsPair::report: a process the pair did not start");
}

QString NetnsPair::enter(const QString& side)
{
    // Only namespaces this pair created can be entered.
    if (!m_created.contains(side))
        return QStringLiteral("no namespace %1 made by this pair").arg(side);
    return enterNamespace(side, m_home);
}

void NetnsPair::leave()
{
    leaveNamespace(m_home);
}

NetnsPair::Command NetnsPair::ip(const QStringList& args, int timeoutMs)
{
    // Merged channels put ip's errors into out, which the error messages quote.
    return ChildProcess::runProgram(QStringLiteral("ip"), args, QProcessEnvironment::systemEnvironment(),
                                    timeoutMs, QProcess::MergedChannels);
}
