/*
 * Parses HTTP requests incrementally from a buffer the caller keeps and feeds again and again.
 * Each feed first runs its own scan over the header bytes, checking the size limit, bare CRs and
 * the version, and then hands the bytes to http_parser, whose callbacks build the current request.
 * When a message completes, the parser pauses, so feed returns one request at a time and removes
 * only that request's bytes from the buffer; a pipelined request stays for the next call. The
 * caller then calls takeRequest. Errors are sticky: once errorStatus is set, every feed returns
 * Error, and the status and reason are kept for the answer.
 */
#include "http/httprequestparser.h"

#include <climits>

#include <http_parser.h>

namespace {
// These are the statuses the caller can answer with after feed returns Error.
constexpr int statusBadRequest = 400;
constexpr int statusPayloadTooLarge = 413;
constexpr int statusHeaderTooLarge = 431;

// The parser is lenient about the protocol name; the request line must end in HTTP/1.0 or HTTP/1.1.
bool hasValidVersion(const QByteArray& requestLine)
{
    // The scan stops the request line at LF, so the CR of "GET / HTTP/1.1\r" is dropped first.
    const QByteArray line = requestLine.endsWith('\r') ? requestLine.chopped(1) : requestLine;
    return line.endsWith(" HTTP/1.1") || line.endsWith(" HTTP/1.0");
}

// Origin-form targets ("/path?query") keep path and query; other forms go through QUrl as they stand.
QUrl urlFromTarget(const QByteArray& target)
{
    if (!target.startsWith('/'))
        return QUrl::fromEncoded(target, QUrl::StrictMode);
    QByteArray rest = target;
    // The fragment goes first: "/a?b=1#x" gives path "/a" and query "b=1".
    const int hash = rest.indexOf('#');
    if (hash >= 0)
        rest.truncate(hash);
    QUrl url;
    const int question = rest.indexOf('?');
    url.setPath(QString::fromLatin1(question >= 0 ? rest.left(question) : rest), QUrl::TolerantMode);
    if (question >= 0)
        url.setQuery(QString::fromLatin1(rest.mid(question + 1)), QUrl::TolerantMode);
    return url;
}
} // namespace

class HttpRequestParserPrivate
{
public:
    // parser.data points back to this object. The callbacks are captureless lambdas, so they
    // convert to C function pointers, and self() recovers the object from the pointer.
    http_parser parser;
    http_parser_settings settings;
    const int maxHeaderBytes;
    const int maxBodyBytes;

    HttpParsedRequest current;
    QByteArray target;
    QByteArray field;
    QByteArray value;
    // http_parser may split one name or value over several callbacks when input arrives in pieces.
    // A header is therefore committed only when a field follows a value, or when the headers are
    // complete.
    enum class Last
    {
        None,
        Field,
        Value
    } last = Last::None;
    bool inBody = false;
    // The scan state persists across feed calls and is reset in onMessageComplete.
    int headerBytes = 0;
    bool continueRequested = false;
    int errorStatus = 0;
    QByteArray errorReason;
    QByteArray requestLine;
    bool requestLineChecked = false;
    int lineLength = 0;
    bool lastWasCr = false;
    bool headerDone = false;

    HttpRequestParserPrivate(int maxHeader, int maxBody)
        : maxHeaderBytes(maxHeader)
        , maxBodyBytes(maxBody)
    {
        http_parser_init(&parser, HTTP_REQUEST);
        parser.data = this;
        http_parser_settings_init(&settings);
        settings.on_message_begin = [](http_parser* p) {
            return self(p)->onMessageBegin();
        };
        settings.on_url = [](http_parser* p, const char* at, size_t length) {
            return self(p)->onUrl(at, length);
        };
        settings.on_header_field = [](http_parser* p, const char* at, size_t length) {
            return self(p)->onHeaderField(at, length);
        };
        settings.on_header_value = [](http_parser* p, const char* at, size_t length) {
            return self(p)->onHeaderValue(at, length);
        };
        settings.on_headers_complete = [](http_parser* p) {
            return self(p)->onHeadersComplete();
        };
        settings.on_body = [](http_parser* p, const char* at, size_t length) {
            return self(p)->onBody(at, length);
        };
        settings.on_message_complete = [](http_parser* p) {
            return self(p)->onMessageComplete();
        };
    }

    static HttpRequestParserPrivate* self(http_parser* p)
    {
        return static_cast<HttpRequestParserPrivate*>(p->data);
    }

    int fail(int status, const char* reason)
    {
        // The -1 stops http_parser with a callback error. The status and reason set here win,
        // because feed keeps an errorStatus that is already set.
        errorStatus = status;
        errorReason = reason;
        return -1;
    }

    // Counts every byte of the current request's line and headers against the limit, and checks
    // the version on its request line, before the parser sees the bytes. Stops at the blank line
    // that ends the headers, so body bytes and later requests are left for their turn.
    void scanHeaderBytes(const QByteArray& buffer)
    {
        for (const char c : buffer) {
            if (headerDone)
                return;
            // With a limit of 8192, the 8193rd byte before the blank line fails with 431, even
            // where the parser itself would accept it.
            if (++headerBytes > maxHeaderBytes) {
                fail(statusHeaderTooLarge, "header too large");
                return;
            }
            // http-parser takes a CR and any byte after it as a line end: only CR LF is one.
            if (lastWasCr && c != '\n') {
                fail(statusBadRequest, "CR without LF");
                return;
            }
            lastWasCr = c == '\r';
            if (!requestLineChecked) {
                // Leading blank lines still count toward headerBytes.
                if (requestLine.isEmpty() && (c == '\r' || c == '\n'))
                    continue; // empty lines before a request are allowed
                if (c != '\n') {
                    requestLine.append(c);
                    continue;
                }
                requestLineChecked = true;
                if (!hasValidVersion(requestLine)) {
                    fail(statusBadRequest, "invalid version");
                    return;
                }
                lineLength = 0;
                continue;
            }
            if (c == '\n') {
                // CRs are not counted, so an LF that ends an empty line, as in "\r\n\r\n", ends
                // the headers.
                headerDone = lineLength == 0;
                lineLength = 0;
            } else if (c != '\r') {
                ++lineLength;
            }
        }
    }

    void commitHeader()
    {
        if (field.isEmpty())
            return;
        // Names are lower-cased for case-insensitive lookup, and repeats are joined: "Accept: a"
        // then "Accept: b" give "a, b".
        const QByteArray name = field.toLower();
        const QByteArray trimmed = value.trimmed();
        auto it = current.headers.find(name);
        if (it == current.headers.end())
            current.headers.insert(name, trimmed);
        else
            it.value() += ", " + trimmed;
        field.clear();
        value.clear();
    }

    int onMessageBegin()
    {
        current = HttpParsedRequest();
        target.clear();
        field.clear();
        value.clear();
        last = Last::None;
        inBody = false;
        return 0;
    }

    int onUrl(const char* at, size_t length)
    {
        target.append(at, int(length));
        return 0;
    }

    int onHeaderField(const char* at, size_t length)
    {
        // Fields reported after the headers, such as chunked trailers, are ignored.
        if (!inBody) {
            if (last == Last::Value)
                commitHeader();
            field.append(at, int(length));
        }
        last = Last::Field;
        return 0;
    }

    int onHeaderValue(const char* at, size_t length)
    {
        if (!inBody)
            value.append(at, int(length));
        last = Last::Value;
        return 0;
    }

    int onHeadersComplete()
    {
        commitHeader();
        inBody = true;
        current.method = http_method_str(http_method(parser.method));
        current.httpMinor = parser.http_minor;
        current.url = urlFromTarget(target);
        if (!current.url.isValid())
            return fail(statusBadRequest, "invalid request target");
        // ULLONG_MAX means no Content-Length was given; a body without one is limited in onBody
        // instead.
        if (parser.content_length != ULLONG_MAX && parser.content_length > quint64(maxBodyBytes))
            return fail(statusPayloadTooLarge, "body too large");
        // Expect is honoured only from HTTP/1.1 on. The flag stays set until takeContinueRequest
        // reads it or the message ends.
        if (parser.http_major == 1 && parser.http_minor >= 1 &&
            current.headers.value("expect").toLower() == "100-continue")
            continueRequested = true;
        return 0;
    }

    int onBody(const char* at, size_t length)
    {
        // The check runs before the append, in 64 bits, so the body never exceeds maxBodyBytes.
        if (quint64(current.body.size()) + length > quint64(maxBodyBytes))
            return fail(statusPayloadTooLarge, "body too large");
        current.body.append(at, int(length));
        return 0;
    }

    int onMessageComplete()
    {
        // An upgrade or CONNECT would switch protocols: answer it and close.
        current.keepAlive = http_should_keep_alive(&parser) != 0 && !parser.upgrade;
        // Resetting the scan lets the next pipelined request be checked from its first byte.
        continueRequested = false;
        headerBytes = 0;
        requestLine.clear();
        requestLineChecked = false;
        lastWasCr = false;
        headerDone = false;
        // Pausing makes http_parser_execute return right after this message, with consumed
        // counting only its bytes.
        http_parser_pause(&parser, 1);
        return 0;
    }
};

HttpRequestParser::HttpRequestParser(int maxHeaderBytes, int maxBodyBytes)
    : d(std::make_unique<HttpRequestParserPrivate>(maxHeaderBytes, maxBodyBytes))
{}

HttpRequestParser::~HttpRequestParser() = default;

HttpRequestParser::Result HttpRequestParser::feed(QByteArray& buffer)
{
    if (d->errorStatus != 0)
        return Result::Error;
    if (buffer.isEmpty())
        return Result::NeedMore;
    // After the headers the scan returns at once, so body bytes cost nothing here.
    d->scanHeaderBytes(buffer);
    if (d->errorStatus != 0) {
        buffer.clear();
        return Result::Error;
    }
    const size_t consumed =
        http_parser_execute(&d->parser, &d->settings, buffer.constData(), size_t(buffer.size()));
    const auto error = http_errno(d->parser.http_errno);
    // Clearing the pause lets the next execute go on with the remaining bytes.
    if (error == HPE_PAUSED) {
        http_parser_pause(&d->parser, 0);
        buffer.remove(0, int(consumed));
        return Result::Request;
    }
    if (error != HPE_OK || consumed != size_t(buffer.size())) {
        // Parser errors are mapped only when no callback failed first: a header overflow gives
        // 431, every other error 400.
        if (d->errorStatus == 0) {
            d->errorStatus = error == HPE_HEADER_OVERFLOW ? statusHeaderTooLarge : statusBadRequest;
            d->errorReason = error == HPE_OK ? "unexpected data" : http_errno_name(error);
        }
        buffer.clear();
        return Result::Error;
    }
    // The parser keeps partial state itself, so all the bytes are consumed and the caller appends
    // the new ones.
    buffer.clear();
    return Result::NeedMore;
}

HttpParsedRequest HttpRequestParser::takeRequest()
{
    // This is meaningful only after feed returned Request; the moved-from request is reset.
    HttpParsedRequest request = std::move(d->current);
    d->current = HttpParsedRequest();
    return request;
}

bool HttpRequestParser::takeContinueRequest()
{
    // The flag reads true once, so the caller sends a single 100 Continue per request.
    const bool requested = d->continueRequested;
    d->continueRequested = false;
    return requested;
}

int HttpRequestParser::errorStatus() const
{
    return d->errorStatus;
}

QByteArray HttpRequestParser::errorReason() const
{
    return d->errorReason;
}
