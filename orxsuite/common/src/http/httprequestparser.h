#pragma once

#include <memory>

#include <QByteArray>
#include <QHash>
#include <QUrl>

// One request as framed from the wire.
struct HttpParsedRequest
{
    QByteArray method;
    QUrl url;
    QHash<QByteArray, QByteArray> headers; // names in lower case
    QByteArray body;
    int httpMinor = 1;
    bool keepAlive = false;
};

// Frames HTTP/1.x requests from a byte stream, strictly and without sockets: bytes may arrive in
// any split. feed() stops after each complete request so that requests are answered in order.
class HttpRequestParserPrivate;

class HttpRequestParser
{
public:
    enum class Result
    {
        NeedMore, // all bytes consumed, no complete request yet
        Request,  // takeRequest() holds one request; unconsumed bytes stay in the buffer
        Error     // errorStatus() tells the answer; the stream cannot be read any further
    };

    HttpRequestParser(int maxHeaderBytes, int maxBodyBytes);
    ~HttpRequestParser();
    HttpRequestParser(const HttpRequestParser&) = delete;
    HttpRequestParser& operator=(const HttpRequestParser&) = delete;

    // Consumes bytes from the front of buffer.
    Result feed(QByteArray& buffer);
    HttpParsedRequest takeRequest();

    // True once per request that asked for "Expect: 100-continue" with an acceptable body size.
    bool takeContinueRequest();

    // 400, 413 or 431 after an Error, with a short reason for the log (never request data).
    int errorStatus() const;
    QByteArray errorReason() const;

private:
    std::unique_ptr<HttpRequestParserPrivate> const d;
};
