/*
 * Parses one datagram at construction into a type, a header map with upper-case names and a
 * validity flag, which the accessors read back. A message is valid only when its start line
 * matches one of three forms and every later non-empty line is a header that appears once.
 */
#include "ssdpmessage.h"

#include <QStringList>

#include "ssdpmessage_p.h"

SsdpMessagePrivate::SsdpMessagePrivate(SsdpMessage* message, const QString& datagram,
                                       const QString& senderAddress)
    : QObject(message)
    , senderAddress(senderAddress)
    , q(message)
    , raw(datagram)
{}

void SsdpMessagePrivate::parse()
{
    // Leading and trailing white space is removed first, so a trailing blank line is not seen.
    // Lines are split on CRLF only.
    const QStringList lines = raw.trimmed().split(QStringLiteral("\r\n"), Qt::KeepEmptyParts);
    if (lines.isEmpty())
        return;

    static const struct
    {
        SsdpMessage::Type type;
        QLatin1String startLine;
    } startLines[] = {
        {SsdpMessage::Notify, QLatin1String("NOTIFY * HTTP/1.1")},
        {SsdpMessage::Search, QLatin1String("M-SEARCH * HTTP/1.1")},
        {SsdpMessage::SearchResponse, QLatin1String("HTTP/1.1 200 OK")},
    };
    SsdpMessage::Type found = SsdpMessage::Invalid;
    for (const auto& candidate : startLines) {
        // Prefix match in any letter case, so "http/1.1 200 ok" counts as a search response.
        if (lines.first().startsWith(candidate.startLine, Qt::CaseInsensitive)) {
            found = candidate.type;
            break;
        }
    }
    type = found;
    // type is stored before the headers are read, so an invalid message can still report Notify,
    // Search or SearchResponse.
    if (found == SsdpMessage::Invalid)
        return;

    QMap<QString, QString> parsed;
    for (int i = 1; i < lines.size(); ++i) {
        const QString& line = lines.at(i);
        if (line.isEmpty())
            continue;
        const int colon = line.indexOf(QLatin1Char(':'));
        if (colon < 0)
            return;
        const QString name = line.left(colon).trimmed().toUpper();
        // A repeated header name ends parsing with no headers stored and valid still false.
        if (parsed.contains(name))
            return;
        parsed.insert(name, line.mid(colon + 1).trimmed());
    }
    // Headers are stored only after every line has passed.
    headers = parsed;
    valid = true;
}

SsdpMessage::SsdpMessage(QObject* parent, const QString& datagram, const QString& senderAddress)
    : QObject(parent)
    , d(std::make_unique<SsdpMessagePrivate>(this, datagram, senderAddress))
{
    d->parse();
}

SsdpMessage::~SsdpMessage() = default;

SsdpMessage::Type SsdpMessage::type() const
{
    return d->type;
}

bool SsdpMessage::isValid() const
{
    return d->valid;
}

QString SsdpMessage::host() const
{
    return d->senderAddress;
}

QString SsdpMessage::header(const QString& name) const
{
    return d->headers.value(name.toUpper());
}
