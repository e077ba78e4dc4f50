#pragma once

#include <memory>

#include <QByteArray>

class LocalMessageReaderPrivate;

// Frames the one message of a local connection: every byte its writer sends until it closes.
// Holds no socket, so that any order of arrivals can be fed to it directly.
class LocalMessageReader
{
public:
    enum class State
    {
        Reading,   // the writer is still open
        Complete,  // the writer closed: message() holds what it sent (maybe nothing)
        TooLarge,  // more than the limit arrived: dropped
        Unfinished // the window ended with the writer still open: dropped, it may be cut off
    };

    explicit LocalMessageReader(int maxSize);
    ~LocalMessageReader();
    LocalMessageReader(const LocalMessageReader&) = delete;
    LocalMessageReader& operator=(const LocalMessageReader&) = delete;

    // Each returns the state after the event; once the state is final, events change nothing.
    State append(const QByteArray& bytes);
    State writerClosed();
    State windowEnded();

    State state() const;
    // Bytes received so far.
    int size() const;
    // The message once Complete; empty in every other state.
    QByteArray message() const;

private:
    std::unique_ptr<LocalMessageReaderPrivate> const d;
};
