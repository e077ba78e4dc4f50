#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>

// The server side of RFC 6455 without sockets: the opening handshake and the frames, so that the
// stand-in can answer a subprotocol and refuse an upgrade with a chosen status.
class WebSocketCodec
{
public:
    enum class Result
    {
        NeedMore, // all bytes kept, nothing complete yet
        Done,     // one handshake or frame taken from the front of the buffer
        Error     // the stream cannot be read any further
    };

    enum Opcode : quint8
    {
        Continuation = 0x0,
        Text = 0x1,
        Binary = 0x2,
        Close = 0x8,
        Ping = 0x9,
        Pong = 0xA
    };

    struct Handshake
    {
        QByteArray method;
        QByteArray target; // as sent
        QList<QPair<QByteArray, QByteArray>> headers;
        QByteArray header(const QByteArray& name) const; // any case
        // An upgrade to websocket version 13 with a key.
        bool isUpgrade() const;
        // The subprotocols the client asks for, in order.
        QList<QByteArray> protocols() const;
    };

    struct Frame
    {
        bool fin = true;
        quint8 opcode = Text;
        bool masked = false;
        QByteArray payload; // unmasked
        int wireSize = 0;   // bytes of the frame on the wire
    };

    static Result takeHandshake(QByteArray& buffer, Handshake* handshake, int maxBytes = 16 * 1024);
    static QByteArray acceptKey(const QByteArray& key);
    // "101 Switching Protocols" for the key, naming the protocol when one is given.
    static QByteArray acceptHandshake(const QByteArray& key, const QByteArray& protocol);
    static QByteArray refuseHandshake(int status, const QByteArray& body);

    // Frames from a client must be masked; a frame from a server must not be.
    static Result takeFrame(QByteArray& buffer, Frame* frame, bool expectMasked = true,
                            quint64 maxPayload = 1024 * 1024);
    // A frame; masked with the four bytes of mask when one is given.
    static QByteArray encodeFrame(quint8 opcode, const QByteArray& payload, bool fin = true,
                                  const QByteArray& mask = QByteArray());
    // The payload of a close frame.
    static QByteArray closePayload(quint16 code, const QByteArray& reason = QByteArray());
    static quint16 closeCode(const QByteArray& payload);
};

// Joins the frames of one direction into messages: fragments of text and binary messages, with
// control frames (ping, pong, close) allowed between fragments.
class WebSocketMessageReader
{
public:
    struct Message
    {
        quint8 opcode = WebSocketCodec::Text; // Text, Binary, Ping, Pong or Close
        QByteArray payload;
    };

    // False on a protocol error (a continuation without a start, a new message inside one, a
    // fragmented control frame, a control payload over 125 bytes).
    bool add(const WebSocketCodec::Frame& frame, QList<Message>* messages);

private:
    bool m_inMessage = false;
    quint8 m_opcode = WebSocketCodec::Text;
    QByteArray m_payload;
};
