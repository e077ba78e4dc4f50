#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

#include "childprocess.h"
#include "childreport.h"

// Two network namespaces made for one test and joined by a veth pair, with no default route:
// traffic between them never leaves the machine. Everything started in them and the namespaces
// themselves are removed when the pair goes, also when the test fails; namespaces left by a
// killed test run are removed by the next create(). What it started is shown on the test log
// when the test function fails.
class NetnsPair
{
public:
    // An ip command's result; out holds its standard error too.
    using Command = ChildResult;

    // subnet: the first three octets of a /24, e.g. "10.77.0"; the sides get .1 and .2.
    explicit NetnsPair(const QString& subnet = QStringLiteral("10.77.0"));
    ~NetnsPair();
    NetnsPair(const NetnsPair&) = delete;
    NetnsPair& operator=(const NetnsPair&) = delete;

    // Why namespaces cannot be made here, found by trying them once (not root, a container that
    // refuses them, no ip program); empty when they can.
    static QString unavailableReason();
    // Makes both namespaces, the veth pair ("veth0" in the peer side, "veth1" in the device side)
    // and brings loopback and the pair up, returning once the pair has its carrier. Returns what
    // failed, empty on success.
    QString create();

    QString peerSide() const { return m_peerSide; }
    QString deviceSide() const { return m_deviceSide; }
    QString peerAddress() const { return m_subnet + QStringLiteral(".1"); }
    QString deviceAddress() const { return m_subnet + QStringLiteral(".2"); }

    // Starts program in a namespace; the process is owned by the pair and killed when it goes.
    QProcess* start(const QString& side, const QString& program, const QStringList& args,
                    QProcess::ProcessChannelMode mode = QProcess::SeparateChannels);
    // The report of a process the pair started, to read its standard error (and merged output).
    ChildReport& report(const QProcess* process);
    // Moves the calling thread into a side until leave() or the pair goes: the sockets it opens and
    // the processes it starts from then on belong to that namespace. Returns what failed.
    QString enter(const QString& side);
    void leave();

    // Runs "ip" with args and waits for it.
    static Command ip(const QStringList& args, int timeoutMs = 15000);

private:
    QString m_subnet;
    QString m_peerSide;
    QString m_deviceSide;
    QStringList m_created;
    int m_home = -1; // the namespace the thread left in enter()
    struct Child
    {
        std::unique_ptr<QProcess> process;
        std::unique_ptr<ChildReport> report;
    };
    std::vector<Child> m_children;
};
