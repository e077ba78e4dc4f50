#pragma once

#include <memory>

#include <QObject>
#include <QString>

class SsdpMessagePrivate;

// One SSDP datagram: its start line, its headers (names in upper case) and its sender. A start line
// the protocol does not know, a header line without ":" or a header name given twice makes it invalid.
class SsdpMessage : public QObject
{
    Q_OBJECT
public:
    enum Type
    {
        Notify = 0,
        Search = 1,
        SearchResponse = 2,
        Invalid = 3
    };
    Q_ENUM(Type)

    SsdpMessage(QObject* parent, const QString& datagram, const QString& senderAddress);
    ~SsdpMessage() override;

    Type type() const;
    bool isValid() const;
    // The sender's address.
    QString host() const;
    // The value of a header, its name in any letter case; empty when absent.
    QString header(const QString& name) const;

private:
    std::unique_ptr<SsdpMessagePrivate> const d;
};
