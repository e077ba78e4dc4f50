// Modbus TCP replies as the master reads them: bytes arriving in pieces, framed by the reply loop,
// and the reply parsers of the function codes the master sends.
//
// Input: two bytes of the awaited transaction, one byte of the register count asked for, one byte
// saying where the bytes are cut into two arrivals, then the bytes.
#include <cstddef>
#include <cstdint>

#include <QByteArray>

#include "modbus/frames/protocoldataunit.h"
#include "modbus/frames/tcpapplicationdataunit.h"
#include "modbus/modbustcpmaster_p.h"
#include "modbus/morvathmodbustcpmaster_p.h"

namespace {
void check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

void parseReply(const ProtocolDataUnit& reply, quint16 count)
{
    bool valid = false;
    const QVector<quint16> registers =
        ModbusTcpMasterPrivate::parseReadHoldingRegisters(reply, count, &valid);
    check(valid ? registers.size() == count : registers.isEmpty());
    for (quint8 code = 100; code <= 103; ++code)
        MorvathModbusTcpMasterPrivate::parseCustomString(reply, code);
    check(ProtocolDataUnit::fromByteArray(reply.toByteArray()).toByteArray() == reply.toByteArray());
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4)
        return 0;
    const quint16 transaction = quint16((data[0] << 8) | data[1]);
    const quint16 count = data[2] % 126;
    const QByteArray bytes(reinterpret_cast<const char*>(data + 4), int(size - 4));
    const int cut = bytes.isEmpty() ? 0 : data[3] % (bytes.size() + 1);
    const QByteArray arrivals[] = {bytes.left(cut), bytes.mid(cut)};

    QByteArray stream;
    for (const QByteArray& arrival : arrivals) {
        stream += arrival;
        for (;;) {
            const int before = stream.size();
            ProtocolDataUnit reply;
            const ModbusTcpMasterPrivate::ReplyScan scan =
                ModbusTcpMasterPrivate::takeReply(&stream, transaction, &reply);
            check(stream.size() <= before);
            if (scan.result == ModbusTcpMasterPrivate::ReplyScan::Invalid) {
                check(TcpApplicationDataUnit::frameSize(stream) < 0);
                return 0;
            }
            if (scan.result == ModbusTcpMasterPrivate::ReplyScan::Incomplete) {
                const int frameSize = TcpApplicationDataUnit::frameSize(stream);
                check(frameSize == 0 || stream.size() < frameSize);
                break;
            }
            check(reply.toByteArray().size() <= ProtocolDataUnit::maxSize);
            parseReply(reply, count);
        }
    }
    TcpApplicationDataUnit::fromByteArray(bytes).toByteArray();
    return 0;
}
