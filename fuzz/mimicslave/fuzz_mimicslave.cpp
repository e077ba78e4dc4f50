// Feeds a master's byte stream to the simulator's slave in the maker's dialect: the stream is
// cut into requests and each is answered (onto a socket that is not connected).
#include <cstddef>
#include <cstdint>

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QTcpSocket>

#include "modbus/morvathmodbustcpslave.h"
#include "modbus/morvathmodbustcpslave_p.h"

namespace {
class ProbeSlave : public MorvathModbusTcpSlave
{
public:
    ModbusTcpSlavePrivate* privatePart() const { return d_ptr; }
};

ProbeSlave& slave()
{
    static int argc = 1;
    static char name[] = "fuzz_mimicslave";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    static ProbeSlave* probe = [] {
        QLoggingCategory::setFilterRules(QStringLiteral("*=false"));
        auto* s = new ProbeSlave;
        s->addProperty(QStringLiteral("ComprPressure"), 5.0f, QStringLiteral("ram"),
                       QStringLiteral("frrrr3.1"), 1016);
        s->addProperty(QStringLiteral("Humidity"), 10, QStringLiteral("ram"), QStringLiteral("prrrr3.0"),
                       1014);
        s->addProperty(QStringLiteral("REF"), QStringLiteral("7730-18"), QStringLiteral("text"),
                       QStringLiteral("srrrr"), 5001);
        return s;
    }();
    return *probe;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static QTcpSocket socket;
    ModbusTcpSlavePrivate* d = slave().privatePart();
    QByteArray buffer(reinterpret_cast<const char*>(data), int(size));
    QByteArray frame;
    while (ModbusTcpSlavePrivate::takeFrame(&buffer, &frame) == ModbusTcpSlavePrivate::Cut::Frame)
        d->handleRequest(&socket, frame);
    return 0;
}
