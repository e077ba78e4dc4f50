// Feeds arbitrary bytes to the HTTP request parser in arbitrary splits, as a peer would send them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <QByteArray>

#include "http/httprequestparser.h"

namespace {
constexpr int maxBodyBytes = 1024 * 1024;

void check(bool condition)
{
    if (!condition)
        std::abort();
}

// Bytes of the request line and headers of the request that starts at from: up to the blank line
// that ends them, with the blank lines allowed before a request.
int headerSectionSize(const QByteArray& stream, int from)
{
    int start = from;
    while (start < stream.size() && (stream[start] == '\r' || stream[start] == '\n'))
        ++start;
    const int lf = stream.indexOf("\n\n", start);
    const int crlf = stream.indexOf("\n\r\n", start);
    int end = -1;
    if (lf >= 0 && (crlf < 0 || lf < crlf))
        end = lf + 2;
    else if (crlf >= 0)
        end = crlf + 3;
    return end < 0 ? stream.size() - from : end - from;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    // The first byte picks the size of the pieces the stream arrives in, the second the header
    // limit (small ones let short inputs reach it).
    const int piece = 1 + data[0] % 64 * (data[0] >= 128 ? 64 : 1);
    const int maxHeaderBytes = data[1] == 0 ? 16 * 1024 : data[1] * 8;
    const QByteArray stream(reinterpret_cast<const char*>(data + 2), int(size - 2));

    HttpRequestParser parser(maxHeaderBytes, maxBodyBytes);
    QByteArray buffer;
    int offset = 0;
    int requestStart = 0;
    bool failed = false;
    while (!failed && offset < stream.size()) {
        buffer += stream.mid(offset, piece);
        offset = qMin(offset + piece, int(stream.size()));
        // Each feed either consumes bytes or yields a request: it never stands still.
        for (int rounds = 0;; ++rounds) {
            check(rounds <= stream.size() + 1);
            const int before = buffer.size();
            const HttpRequestParser::Result result = parser.feed(buffer);
            if (result == HttpRequestParser::Result::Error) {
                const int status = parser.errorStatus();
                check(status == 400 || status == 413 || status == 431);
                check(!parser.errorReason().isEmpty());
                check(buffer.isEmpty());
                QByteArray more("GET / HTTP/1.1\r\n\r\n");
                check(parser.feed(more) == HttpRequestParser::Result::Error);
                failed = true;
                break;
            }
            if (result == HttpRequestParser::Result::NeedMore) {
                check(buffer.isEmpty());
                parser.takeContinueRequest();
                break;
            }
            const HttpParsedRequest request = parser.takeRequest();
            check(!request.method.isEmpty());
            check(request.url.isValid());
            check(request.body.size() <= maxBodyBytes);
            check(request.httpMinor == 0 || request.httpMinor == 1);
            // Every byte of an accepted request's line and headers fits the limit.
            check(headerSectionSize(stream, requestStart) <= maxHeaderBytes);
            requestStart = offset - buffer.size();
            check(buffer.size() <= before);
            if (buffer.isEmpty())
                break;
        }
    }
    return 0;
}
