/*
 * Reads and writes the RFC 6455 opening handshake and frames over plain byte buffers.
 * takeHandshake and takeFrame each take one complete item from the front of the caller's buffer
 * and remove its bytes only when they return Done; on NeedMore the buffer is left as it was, so
 * the caller appends more bytes and calls again. The answer and encode functions build bytes to
 * write back, and WebSocketMessageReader takes the frames from takeFrame and joins fragments into
 * messages, keeping a partial message between calls.
 */
#include "websocketcodec.h"

#include <QCryptographicHash>
#include <QtEndian>

// Returns the first header with the name, compared without case; a missing header gives an empty
// array, which fails each check in isUpgrade.
QByteArray WebSocketCodec::Handshake::header(const QByteArray& name) const
{
    for (const auto& pair : headers) {
        if (pair.first.compare(name, Qt::CaseInsensitive) == 0)
            return pair.second;
    }
    return {};
}

bool WebSocketCodec::Handshake::isUpgrade() const
{
    // Connection is tested with contains, so a value such as "keep-alive, Upgrade" passes.
    return method == "GET" && header("upgrade").toLower() == "websocket" &&
           header("connection").toLower().contains("upgrade") && header("sec-websocket-version") == "13" &&
           !header("sec-websocket-key").isEmpty();
}

QList<QByteArray> WebSocketCodec::Handshake::protocols() const
{
    QList<QByteArray> result;
    for (const auto& pair : headers) {
        if (pair.first.compare("sec-websocket-protocol", Qt::CaseInsensitive) != 0)
            continue;
        const QList<QByteArray> names = pair.second.split(',');
        for (const QByteArray& name : names) {
            if (!name.trimmed().isEmpty())
                result.append(name.trimmed());
        }
    }
    return result;
}

WebSocketCodec::Result WebSocketCodec::takeHandshake(QByteArray& buffer, Handshake* handshake, int maxBytes)
{
    // Without the blank line that ends the headers, more bytes are awaited until the buffer passes
    // maxBytes; with the default 16384, 16385 bytes and no terminator give Error.
    const int end = buffer.indexOf("\r\n\r\n");
    if (end < 0)
        return buffer.size() > maxBytes ? Result::Error : Result::NeedMore;
    if (end > maxBytes)
        return Result::Error;
    // Splitting on the newline alone and trimming each line removes the carriage returns.
    const QList<QByteArray> lines = buffer.left(end).split('\n');
    Handshake parsed;
    const QList<QByteArray> words = lines.first().trimmed().split(' ');
    // The request line must have exactly three words, the last an HTTP/1.x version.
    if (words.size() != 3 || !words.at(2).startsWith("HTTP/1."))
        return Result::Error;
    parsed.method = words.at(0);
    parsed.target = words.at(1);
    for (int i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        const int colon = line.indexOf(':');
        // A header line without a colon, or with the colon first so the name is empty, ends the
        // stream.
        if (colon <= 0)
            return Result::Error;
        parsed.headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
    }
    // Only the handshake and its blank line are removed; bytes after it stay in the buffer for
    // takeFrame.
    buffer.remove(0, end + 4);
    *handshake = parsed;
    return Result::Done;
}

QByteArray WebSocketCodec::acceptKey(const QByteArray& key)
{
    // The key is joined with the protocol's fixed suffix, hashed with SHA-1 and base64 encoded,
    // the value a client expects in Sec-WebSocket-Accept.
    return QCryptographicHash::hash(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11", QCryptographicHash::Sha1)
        .toBase64();
}

QByteArray WebSocketCodec::acceptHandshake(const QByteArray& key, const QByteArray& protocol)
{
    QByteArray answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Accept: " +
                        acceptKey(key) + "\r\n";
    if (!protocol.isEmpty())
        answer += "Sec-WebSocket-Protocol: " + protocol + "\r\n";
    return answer + "\r\n";
}

QByteArray WebSocketCodec::refuseHandshake(int status, const QByteArray& body)
{
    // The reason phrase is the same for every status; the body length goes into Content-Length and
    // the connection is marked to close.
    return "HTTP/1.1 " + QByteArray::number(status) + " Refused\r\nContent-Type: application/json\r\n" +
           "Content-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

WebSocketCodec::Result WebSocketCodec::takeFrame(QByteArray& buffer, Frame* frame, bool expectMasked,
                                                 quint64 maxPayload)
{
    if (buffer.size() < 2)
        return Result::NeedMore;
    const auto* bytes = reinterpret_cast<const uchar*>(buffer.constData());
    if (bytes[0] & 0x70)
        return Result::Error; // no extension was agreed
    const bool fin = bytes[0] & 0x80;
    const quint8 opcode = bytes[0] & 0x0F;
    const bool masked = bytes[1] & 0x80;
    if (masked != expectMasked)
        return Result::Error;
    if (opcode != Continuation && opcode != Text && opcode != Binary && opcode != Close && opcode != Ping &&
        opcode != Pong)
        return Result::Error;
    // Example: a second byte of 0xFE means masked with marker 126, so the length is read from
    // bytes 2 and 3, the mask sits at bytes 4 to 7 and the payload starts at byte 8.
    quint64 length = bytes[1] & 0x7F;
    int offset = 2;
    if (length == 126) {
        if (buffer.size() < 4)
            return Result::NeedMore;
        length = qFromBigEndian<quint16>(bytes + 2);
        offset = 4;
    } else if (length == 127) {
        if (buffer.size() < 10)
            return Result::NeedMore;
        length = qFromBigEndian<quint64>(bytes + 2);
        offset = 10;
    }
    // The declared length is checked before waiting for the payload, so an oversized frame fails
    // at once instead of leaving the caller waiting for bytes.
    if (length > maxPayload)
        return Result::Error;
    const int maskOffset = offset;
    if (masked)
        offset += 4;
    if (quint64(buffer.size()) < quint64(offset) + length)
        return Result::NeedMore;
    Frame parsed;
    parsed.fin = fin;
    parsed.opcode = opcode;
    parsed.masked = masked;
    parsed.payload = buffer.mid(offset, int(length));
    if (masked) {
        // Each payload byte is XORed with mask byte i mod 4 taken from the frame header.
        for (int i = 0; i < parsed.payload.size(); ++i)
            parsed.payload[i] = char(parsed.payload.at(i) ^ buffer.at(maskOffset + (i % 4)));
    }
    // wireSize counts header, mask and payload, the same count that is removed from the buffer.
    parsed.wireSize = offset + int(length);
    buffer.remove(0, parsed.wireSize);
    *frame = parsed;
    return Result::Done;
}

QByteArray WebSocketCodec::encodeFrame(quint8 opcode, const QByteArray& payload, bool fin,
                                       const QByteArray& mask)
{
    QByteArray frame;
    frame.append(char((fin ? 0x80 : 0x00) | (opcode & 0x0F)));
    // Only a mask of exactly four bytes sets the mask bit; any other size gives an unmasked frame.
    const char maskBit = mask.size() == 4 ? char(0x80) : char(0);
    const quint64 length = quint64(payload.size());
    // Example: a 200 byte payload gets marker 126 then 0x00 0xC8 in network byte order; 70000
    // bytes get 127 and eight length bytes.
    if (length < 126) {
        frame.append(char(maskBit | char(length)));
    } else if (length <= 0xFFFF) {
        frame.append(char(maskBit | 126));
        uchar size[2];
        qToBigEndian<quint16>(quint16(length), size);
        frame.append(reinterpret_cast<const char*>(size), 2);
    } else {
        frame.append(char(maskBit | 127));
        uchar size[8];
        qToBigEndian<quint64>(length, size);
        frame.append(reinterpret_cast<const char*>(size), 8);
    }
    if (maskBit) {
        frame.append(mask);
        QByteArray masked = payload;
        for (int i = 0; i < masked.size(); ++i)
            masked[i] = char(masked.at(i) ^ mask.at(i % 4));
        return frame + masked;
    }
    return frame + payload;
}

QByteArray WebSocketCodec::closePayload(quint16 code, const QByteArray& reason)
{
    uchar bytes[2];
    qToBigEndian<quint16>(code, bytes);
    // The code goes first in network byte order, then the reason bytes as given.
    return QByteArray(reinterpret_cast<const char*>(bytes), 2) + reason;
}

quint16 WebSocketCodec::closeCode(const QByteArray& payload)
{
    if (payload.size() < 2)
        return 1005; // no status received
    return qFromBigEndian<quint16>(reinterpret_cast<const uchar*>(payload.constData()));
}

bool WebSocketMessageReader::add(const WebSocketCodec::Frame& frame, QList<Message>* messages)
{
    // Close, Ping and Pong all sit at or above Close in the enum, so this branch takes the control
    // frames; they are handed out at once and leave a partial message untouched.
    if (frame.opcode >= WebSocketCodec::Close) {
        if (!frame.fin || frame.payload.size() > 125)
            return false;
        messages->append({frame.opcode, frame.payload});
        return true;
    }
    // A continuation needs an open message and a new text or binary frame needs none; either
    // mismatch is a protocol error.
    if (frame.opcode == WebSocketCodec::Continuation) {
        if (!m_inMessage)
            return false;
        m_payload += frame.payload;
    } else {
        if (m_inMessage)
            return false;
        m_opcode = frame.opcode;
        m_payload = frame.payload;
        m_inMessage = true;
    }
    // Example: Text "ab" without fin, then Ping, then Continuation "c" with fin give Ping first
    // and then Text "abc".
    if (frame.fin) {
        messages->append({m_opcode, m_payload});
        m_payload.clear();
        m_inMessage = false;
    }
    return true;
}
