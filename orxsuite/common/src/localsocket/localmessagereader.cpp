/*
 * Buffers the bytes of one message under a size limit and moves from Reading to exactly one final
 * state. Each event method acts only while Reading, so the first final event wins.
 */
#include "localsocket/localmessagereader.h"

class LocalMessageReaderPrivate
{
public:
    explicit LocalMessageReaderPrivate(int maxSize)
        : maxSize(maxSize)
    {}

    const int maxSize;
    QByteArray buffer;
    LocalMessageReader::State state = LocalMessageReader::State::Reading;
};

LocalMessageReader::LocalMessageReader(int maxSize)
    : d(std::make_unique<LocalMessageReaderPrivate>(maxSize))
{}

LocalMessageReader::~LocalMessageReader() = default;

LocalMessageReader::State LocalMessageReader::append(const QByteArray& bytes)
{
    if (d->state != State::Reading)
        return d->state;
    // Compared against the room left, so the sum never overflows: with maxSize 10 and 8 bytes
    // buffered, 3 more bytes exceed the 2 left and drop the whole message.
    if (bytes.size() > d->maxSize - d->buffer.size()) {
        d->state = State::TooLarge;
        // Cleared so that a dropped message holds no memory; size() then reads 0.
        d->buffer.clear();
        return d->state;
    }
    d->buffer.append(bytes);
    return d->state;
}

LocalMessageReader::State LocalMessageReader::writerClosed()
{
    if (d->state == State::Reading)
        d->state = State::Complete;
    return d->state;
}

LocalMessageReader::State LocalMessageReader::windowEnded()
{
    if (d->state == State::Reading)
        d->state = State::Unfinished;
    return d->state;
}

LocalMessageReader::State LocalMessageReader::state() const
{
    return d->state;
}

int LocalMessageReader::size() const
{
    return d->buffer.size();
}

QByteArray LocalMessageReader::message() const
{
    return d->state == State::Complete ? d->buffer : QByteArray();
}
