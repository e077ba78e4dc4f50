// Plays arbitrary arrivals of one local connection (bytes, the writer closing, the window ending)
// into the message reader and checks what it makes of them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <QByteArray>

#include "localsocket/localmessagereader.h"

namespace {
void check(bool condition)
{
    if (!condition)
        std::abort();
}
} // namespace

// Input: a limit byte, then events: 'c' the writer closes, 'w' the window ends, any other byte n
// is followed by up to n + 1 bytes that arrive together (repeated 64 times when n >= 0x80).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const int maxSize = 1 + data[0] * 64;
    LocalMessageReader reader(maxSize);
    using State = LocalMessageReader::State;
    QByteArray sent;
    bool overflowed = false;
    State expected = State::Reading;
    for (size_t i = 1; i < size;) {
        const uint8_t op = data[i++];
        State state;
        if (op == 'c') {
            state = reader.writerClosed();
            if (expected == State::Reading)
                expected = State::Complete;
        } else if (op == 'w') {
            state = reader.windowEnded();
            if (expected == State::Reading)
                expected = State::Unfinished;
        } else {
            const size_t length = std::min<size_t>((op & 0x7f) + 1u, size - i);
            QByteArray chunk(reinterpret_cast<const char*>(data + i), int(length));
            i += length;
            if (op & 0x80)
                chunk = chunk.repeated(64);
            state = reader.append(chunk);
            if (expected == State::Reading) {
                sent += chunk;
                if (sent.size() > maxSize) {
                    overflowed = true;
                    expected = State::TooLarge;
                }
            }
        }
        check(state == expected);
        check(reader.state() == expected);
        check(reader.size() <= maxSize);
    }
    if (expected == State::Complete)
        check(reader.message() == sent);
    else
        check(reader.message().isEmpty());
    check(!overflowed || reader.state() == State::TooLarge);
    return 0;
}
