#include "cloudstandin.h"

#include <sys/socket.h>

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>
#include <QUuid>

#include "cloud/cloudconfig.h"
#include "cloudoperations.h"
#include "helpers/urlpolicy.h"
#include "http/httprequestparser.h"
#include "websocketcodec.h"

namespace {

// One HTTP reply. json adds a Content-Type of application/json, and a non-empty location adds a
// Location header.
struct Answer
{
    Answer(int status = 200, const QByteArray& body = QByteArray(), bool json = true,
           const QByteArray& location = QByteArray())
        : status(status)
        , body(body)
        , json(json)
        , location(location)
    {}

    int status;
    QByteArray body;
    bool json;
    QByteArray location; // a redirect's target
    int remaining = -1;  // canned answers: how many more requests get it
};

// Reason phrases for the status line; any status not listed gets the word "Status".
QByteArray reason(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 302:
        return "Found";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 413:
        return "Payload Too Large";
    case 500:
        return "Internal Server Error";
    default:
        return "Status";
    }
}

QByteArray json(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// An OAuth-style error body with HTTP status 400.
Answer oauthError(const QString& error, const QString& description)
{
    return {400, json({{"error", error}, {"error_description", description}})};
}

// Each byte is drawn separately from the global generator in the range 0 to 255.
QByteArray randomBytes(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (char& byte : bytes)
        byte = char(QRandomGenerator::global()->bounded(256));
    return bytes;
}

// The device sync's segments and their mutations.
const QList<QPair<QString, QString>>& segmentMutations()
{
    // The order here is the order in which operationShapes() adds the segment mutations and
    // segmentOf() searches them.
    static const QList<QPair<QString, QString>> table{
        {"dashboard", "addDashboard"},     {"info", "addInfo"},
        {"maintenance", "addMaintenance"}, {"parameters", "addParameters"},
        {"properties", "addProperties"},   {"settings", "addSettings"},
        {"messages", "addMessages"}};
    return table;
}

// Maps an operation key such as "mutation addInfo" to its segment, "info". Any other key gives an
// empty string, which is how answerSync tells segment writes apart.
QString segmentOf(const QString& key)
{
    for (const auto& entry : segmentMutations()) {
        if (key == QLatin1String("mutation ") + entry.second)
            return entry.first;
    }
    return {};
}

// What an operation must look like: its text and its variables with their GraphQL types.
struct OperationShape
{
    QString text;
    // The variables in declared order, each with its GraphQL type as text.
    QList<QPair<QString, QString>> variables;
};

const QHash<QString, OperationShape>& operationShapes()
{
    // Built once, on first use, and keyed by the form operationKey() returns, such as "mutation
    // meta".
    static const QHash<QString, OperationShape> shapes = []() {
        QHash<QString, OperationShape> table{
            {"mutation register",
             {CloudOperations::text("register"),
              {{"serialnum", "String!"}, {"ref", "String!"}, {"ref_name", "String!"}}}},
            {"subscription deleteThing", {CloudOperations::text("deleteThing"), {{"xlcorg", "ID!"}}}},
            {"mutation meta", {CloudOperations::text("meta"), {{"cloudid", "ID!"}, {"meta", "AWSJSON!"}}}},
            {"query getConfig", {CloudOperations::text("getConfig"), {{"cloudid", "ID!"}}}},
            {"subscription configurationChange",
             {CloudOperations::text("configurationChange"), {{"cloudid", "ID!"}}}},
            {"mutation transactionUpdate",
             {CloudOperations::text("transactionUpdate"),
              {{"tsmod", "String!"},
               {"transactionid", "ID"},
               {"cloudid", "ID!"},
               {"state", "ConfigurationChangeStatus"},
               {"request_values", "[ValueInput!]!"}}}},
            {"query OrgThingsQuery", {CloudOperations::text("OrgThingsQuery"), {}}},
            {"subscription updateThing", {CloudOperations::text("updateThing"), {{"xlcorg", "ID!"}}}},
        };
        for (const auto& entry : segmentMutations()) {
            // The messages segment sends ThingMessageInput items in a "messages" variable; the
            // other six send ValueInput items in "parameters".
            const bool messages = entry.first == QLatin1String("messages");
            const QString type =
                messages ? QStringLiteral("ThingMessageInput") : QStringLiteral("ValueInput");
            const QString variable = messages ? QStringLiteral("messages") : QStringLiteral("parameters");
            // The declared type is the bare list form, for example "[ValueInput]", which matches a
            // branch of checkVariable.
            table.insert(QLatin1String("mutation ") + entry.second,
                         {CloudOperations::segment(entry.second, type, variable),
                          {{"thingid", "ID!"}, {variable, '[' + type + ']'}, {"ts_mod_latest", "String!"}}});
        }
        return table;
    }();
    return shapes;
}

// Where two texts first differ, with a little of each around it.
QString textDifference(const QString& expected, const QString& got)
{
    // at stops at the first differing index, or at the shorter length when one text is a prefix of
    // the other. Each excerpt starts up to 12 characters earlier and is 30 long: a difference at
    // 40 shows characters 28 to 57 of both.
    int at = 0;
    while (at < expected.size() && at < got.size() && expected.at(at) == got.at(at))
        ++at;
    const int from = qMax(0, at - 12);
    return QStringLiteral("text differs at %1: expected \"%2\" got \"%3\"")
        .arg(at)
        .arg(expected.mid(from, 30), got.mid(from, 30));
}

bool isText(const QJsonValue& value)
{
    return value.isString();
}

// Empty when the items are of the input type; otherwise what is wrong.
QString checkItems(const QJsonValue& value, const QString& type, bool nonNullList)
{
    // A missing or null list is accepted only when the list itself may be null.
    if (value.isNull() || value.isUndefined())
        return nonNullList ? QStringLiteral("a list expected") : QString();
    if (!value.isArray())
        return QStringLiteral("a list expected");
    // Both key lists are in sorted order because QJsonObject::keys() returns its keys sorted.
    // Comparing the lists for equality therefore demands exactly these keys, with none missing and
    // none extra.
    static const QStringList valueKeys{"name", "tsmodvalue", "value"};
    static const QStringList messageKeys{"code",   "confirmable", "id",         "level",  "msg",
                                         "ts_add", "ts_conf",     "ts_created", "ts_mod", "ts_rem"};
    const QJsonArray items = value.toArray();
    for (int i = 0; i < items.size(); ++i) {
        const QJsonObject item = items.at(i).toObject();
        const QString where = QStringLiteral("item %1: ").arg(i);
        // A non-object was turned into an empty object above; this check reports it before the key
        // comparison can.
        if (!items.at(i).isObject())
            return where + QStringLiteral("an object expected");
        if (type == QLatin1String("ThingMessageInput")) {
            if (item.keys() != messageKeys)
                return where + QStringLiteral("keys ") + item.keys().join(',');
            for (const QString& key : messageKeys) {
                // confirmable must be a JSON bool; the other nine fields must be strings.
                const bool ok =
                    key == QLatin1String("confirmable") ? item.value(key).isBool() : isText(item.value(key));
                if (!ok)
                    return where + key + QStringLiteral(" of the wrong type");
            }
            continue;
        }
        if (item.keys() != valueKeys)
            return where + QStringLiteral("keys ") + item.keys().join(',');
        if (!isText(item.value("name")) || !isText(item.value("tsmodvalue")))
            return where + QStringLiteral("name and tsmodvalue must be texts");
        // A value item may carry a single text or a list.
        if (!isText(item.value("value")) && !item.value("value").isArray())
            return where + QStringLiteral("value must be a text or a list");
    }
    return {};
}

// Empty when the variable fits its declared type; otherwise what is wrong.
QString checkVariable(const QJsonValue& value, const QString& type)
{
    // A variable absent from the request arrives as an undefined QJsonValue, so it fails every
    // text check, including the nullable "ID" one, which accepts only a text or an explicit null.
    if (type == QLatin1String("String!") || type == QLatin1String("ID!"))
        return isText(value) ? QString() : QStringLiteral("a text expected");
    if (type == QLatin1String("ID"))
        return isText(value) || value.isNull() ? QString() : QStringLiteral("a text or null expected");
    // An AWSJSON value must be a string whose own content parses as JSON; a JSON object given
    // directly fails.
    if (type == QLatin1String("AWSJSON!")) {
        if (!isText(value))
            return QStringLiteral("a JSON text expected");
        QJsonParseError error;
        QJsonDocument::fromJson(value.toString().toUtf8(), &error);
        return error.error == QJsonParseError::NoError ? QString() : QStringLiteral("not JSON");
    }
    if (type == QLatin1String("ConfigurationChangeStatus")) {
        static const QStringList states{"NEW_REQUEST", "SEND_TO_DEVICE_OK", "SEND_TO_DEVICE_ERROR",
                                        "CONFIRM_SUCCESS", "CONFIRM_ERROR"};
        // An absent state is undefined rather than null, so it falls through to the list check and
        // is reported.
        return value.isNull() || states.contains(value.toString()) ? QString()
                                                                   : QStringLiteral("not a known state");
    }
    if (type == QLatin1String("[ValueInput!]!"))
        return checkItems(value, QStringLiteral("ValueInput"), true);
    if (type == QLatin1String("[ValueInput]"))
        return checkItems(value, QStringLiteral("ValueInput"), false);
    if (type == QLatin1String("[ThingMessageInput]"))
        return checkItems(value, QStringLiteral("ThingMessageInput"), false);
    // A type not listed here is reported rather than passed.
    return QStringLiteral("unknown type ") + type;
}

// Resets the connection (RST) instead of closing it.
void resetSocket(QTcpSocket* socket)
{
    // Linger on with a zero timeout makes the close send a reset instead of an orderly shutdown,
    // so the client sees the connection reset.
    const struct linger lingerOff = {1, 0};
    ::setsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &lingerOff, sizeof(lingerOff));
    socket->abort();
}

} // namespace

// Returns the first header whose name matches case-insensitively, or an empty array when none
// does. hasHeader tells a present but empty value apart from a missing one.
QByteArray CloudStandIn::Request::header(const QByteArray& name) const
{
    for (const auto& pair : headers) {
        if (pair.first.compare(name, Qt::CaseInsensitive) == 0)
            return pair.second;
    }
    return {};
}

bool CloudStandIn::Request::hasHeader(const QByteArray& name) const
{
    for (const auto& pair : headers) {
        if (pair.first.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

// Decodes an application/x-www-form-urlencoded body and keeps field order, which answerGrant
// depends on. For example "a=b+c&d" gives ("a", "b c") and ("d", "").
QList<QPair<QString, QString>> CloudStandIn::Request::form() const
{
    QList<QPair<QString, QString>> fields;
    if (body.isEmpty())
        return fields;
    const auto decode = [](QByteArray text) {
        // Plus signs become spaces before percent-decoding, so an encoded "%2B" still comes out as
        // a literal plus.
        return QUrl::fromPercentEncoding(text.replace('+', ' '));
    };
    const QList<QByteArray> pairs = body.split('&');
    for (const QByteArray& pair : pairs) {
        const int equals = pair.indexOf('=');
        if (equals < 0)
            fields.append({decode(pair), QString()});
        else
            fields.append({decode(pair.left(equals)), decode(pair.mid(equals + 1))});
    }
    return fields;
}

class RealtimeConnection;

// One HTTP connection to the token, REST or GraphQL endpoint. It is a child of CloudStandIn and
// deletes itself when the peer disconnects.
class StandInConnection : public QObject
{
public:
    StandInConnection(CloudStandInPrivate* owner, CloudStandIn::Endpoint endpoint, QTcpSocket* socket);

    void readInput();
    void handle(const CloudStandIn::Request& request, bool keepAlive);
    void write(const Answer& answer, bool keepAlive);

    CloudStandInPrivate* owner;
    CloudStandIn::Endpoint endpoint;
    QTcpSocket* socket;
    QByteArray buffer;
    QByteArray raw; // bytes of the request being read, for its headers as sent
    HttpRequestParser parser{64 * 1024, 4 * 1024 * 1024};
    bool busy = false; // a request waits for its answer
};

// remaining counts the requests still to get the fault. Only a positive count runs down; zero or
// -1 keeps the fault on every request until it is set again.
struct FaultSetting
{
    CloudStandIn::Fault fault = CloudStandIn::Fault::None;
    int remaining = -1;
    int delayMs = 0;
};

// A GraphQL request held back by its operation's fault.
struct HeldRequest
{
    // Guarded so that releaseHeld skips a request whose connection was deleted while it waited.
    QPointer<StandInConnection> connection;
    CloudStandIn::Request request;
    bool keepAlive = true;
};

struct IssuedAccessToken
{
    QString rorg;
    qint64 expiresAt = 0;
    // Set by expireAccessTokens(), regardless of expiresAt.
    bool expired = false;
};

class CloudStandInPrivate
{
public:
    explicit CloudStandInPrivate(CloudStandIn* q)
        : q(q)
    {}

    bool listen(CloudStandIn::Endpoint endpoint, quint16 port);
    void accept(CloudStandIn::Endpoint endpoint);
    // The fault for the next request of the endpoint, counting it down.
    FaultSetting takeFault(CloudStandIn::Endpoint endpoint);
    // The fault of the operation a GraphQL request carries, counting it down.
    FaultSetting takeOperationFault(const CloudStandIn::Request& request);
    Answer answer(const CloudStandIn::Request& request);
    Answer answerToken(const CloudStandIn::Request& request);
    Answer answerGrant(const CloudStandIn::Request& request);
    Answer answerLookup(const CloudStandIn::Request& request);
    Answer answerGraphql(const CloudStandIn::Request& request);
    // The login service, its error page and the web application; false for other paths.
    bool answerBrowser(const CloudStandIn::Request& request, Answer* answer);
    // Compares an operation with its shape; false (and a mismatch kept) when it differs.
    bool checkOperation(const QString& key, const QString& text, const QJsonObject& variables);
    // Answers an operation of the device sync; false for any other operation.
    bool answerSync(const QString& key, const QJsonObject& variables, const QString& org, int bodySize,
                    Answer* answer);
    Answer answerWrite(const QString& key, const QJsonObject& variables, int bodySize);
    // Answers the notifier's thing list; false for any other operation.
    bool answerRootOrg(const QString& key, const QString& org, Answer* answer) const;
    QString findThing(const QString& org, const QString& serialnum, const QString& model) const;
    QString makeThing(const QString& org, const QString& serialnum, const QString& model,
                      const QString& name);
    // The data message to every started subscription of the operation whose variable has the value.
    int push(const QString& operation, const QString& variable, const QString& value,
             const QJsonObject& payload);
    bool apiKeyAccepted(const CloudStandIn::Request& request) const;
    QString newAccessToken(const QString& rorg);
    QString newRefreshToken(const QString& rorg);
    QString url(CloudStandIn::Endpoint endpoint, const QString& path, const QString& scheme = "http") const;

    CloudStandIn* const q;
    // These three arrays are indexed by Endpoint.
    QTcpServer servers[CloudStandIn::EndpointCount];
    quint16 ports[CloudStandIn::EndpointCount] = {};
    FaultSetting faults[CloudStandIn::EndpointCount];
    // Connections delete themselves on disconnect, so these guarded entries may turn null; every
    // loop over them checks.
    QList<QPointer<StandInConnection>> connections;
    QList<CloudStandIn::Request> requests;

    QString apiKey = CloudConfig::apiKey();
    // When empty, any non-empty client_id is accepted.
    QString clientId;
    // Lifetime of new access tokens, in seconds; it also becomes expires_in in grant replies.
    int lifetime = 3600;
    CloudStandIn::Rotation rotation = CloudStandIn::Rotation::Same;
    // The organisation given to new codes and tokens.
    QString rorg = QStringLiteral("org-1");
    CloudStandIn::TokenReply tokenReply = CloudStandIn::TokenReply::Normal;
    // Grants left before tokenReply returns to Normal; zero or negative never counts down.
    int tokenReplyRemaining = -1;
    bool refuseGrants = false;
    bool probeEmpty = false;
    CloudStandIn::Lookup lookup = CloudStandIn::Lookup::Normal;
    QString lookupGraphqlUrl;
    QString lookupRealtimeUrl;

    QHash<QString, QString> codes;         // unused code -> rorg
    QHash<QString, QString> refreshTokens; // valid refresh token -> rorg
    // Keyed by the full token text as sent in the Authorization header.
    QHash<QString, IssuedAccessToken> accessTokens;
    // Every API key, code and token created, in the order they were made.
    QStringList secrets;
    // Keyed by operation key; each entry replaces the normal answer while its count lasts.
    QHash<QString, Answer> graphqlAnswers;
    QHash<QString, FaultSetting> operationFaults;
    QList<HeldRequest> held;
    QHash<QString, int> startErrors; // operation -> starts still to refuse

    bool refuseUpgrade = false;
    // Sent in the connection_ack payload; a negative value leaves the payload out.
    int connectionTimeoutMs = 300000;
    // Interval of the repeating "ka" message; 0 or less sends none.
    int keepAliveMs = 0;
    // When false, start_ack is held back until sendStartAcks().
    bool autoStartAck = true;
    QList<QPointer<RealtimeConnection>> realtime;
    QList<CloudStandIn::Frame> frames;
    // The bool is true for messages from the client.
    QList<QPair<bool, QJsonObject>> messages; // text messages, joined from their frames

    QHash<QString, CloudStandIn::Thing> things;
    QStringList thingOrder; // ids, oldest first
    QList<CloudStandIn::SegmentWrite> writes;
    QList<CloudStandIn::TransactionReport> reports;
    // When empty, a segment write answers with the client's own ts_mod_latest.
    QString writeAnswerTime;
    // The config that things created from now on receive.
    QByteArray newThingConfig = "{}";
    // A negative value means no limit on the GraphQL request body.
    int payloadLimit = -1;
    QStringList mismatches;
};

// One realtime websocket connection: the handshake, then "graphql-ws" messages.
class RealtimeConnection : public QObject
{
public:
    RealtimeConnection(CloudStandInPrivate* owner, QTcpSocket* socket);

    void readInput();
    void answerHandshake(const WebSocketCodec::Handshake& handshake);
    QByteArray checkHandshake(const WebSocketCodec::Handshake& handshake) const;
    void readFrames();
    void handleMessage(const QJsonObject& message);
    void sendFrame(quint8 opcode, const QByteArray& payload);
    void sendMessage(const QJsonObject& message);
    void sendError(const QString& id, const QString& text);
    void restartKeepAlive();

    CloudStandInPrivate* owner;
    QTcpSocket* socket;
    QByteArray buffer;
    // Once true, all input is read as websocket frames.
    bool upgraded = false;
    bool waiting = false; // the handshake is held back
    // Stops a second Close frame from being sent when the peer answers one of ours.
    bool closeSent = false;
    // Joins fragmented frames into whole messages and rejects frames out of sequence.
    WebSocketMessageReader reader;
    // Repeating timer; it starts only after connection_init.
    QTimer keepAlive;
    // Subscriptions started on this connection and not yet stopped or completed.
    QList<CloudStandIn::Subscription> subscriptions;
    QStringList unacknowledged; // started, "start_ack" held back
};

StandInConnection::StandInConnection(CloudStandInPrivate* owner, CloudStandIn::Endpoint endpoint,
                                     QTcpSocket* socket)
    : owner(owner)
    , endpoint(endpoint)
    , socket(socket)
{
    // Reparenting makes the socket die with the connection. deleteLater on disconnect nulls the
    // owner's guarded entry.
    socket->setParent(this);
    connect(socket, &QTcpSocket::readyRead, this, [this]() { readInput(); });
    connect(socket, &QTcpSocket::disconnected, this, [this]() { deleteLater(); });
}

// Handles pipelined requests in order. While busy, new bytes wait in buffer until the held or
// delayed request is answered and this is called again. The loop also checks the socket state,
// because a reply with Connection: close disconnects it.
void StandInConnection::readInput()
{
    buffer += socket->readAll();
    while (!busy && socket->state() == QAbstractSocket::ConnectedState) {
        const QByteArray before = buffer;
        const auto result = parser.feed(buffer);
        // The parser removes what it consumes from buffer, and that consumed part is added to raw.
        // If buffer held 120 bytes and the parser left 20, the 100 consumed bytes join raw, so a
        // head split over several reads is still whole.
        raw += before.left(before.size() - buffer.size());
        if (result == HttpRequestParser::Result::NeedMore)
            return;
        if (result == HttpRequestParser::Result::Error) {
            // A malformed request gets the parser's status and the connection is closed.
            write({parser.errorStatus(), json({{"message", "malformed request"}})}, false);
            return;
        }
        const HttpParsedRequest parsed = parser.takeRequest();
        const QByteArray head = raw;
        raw.clear();
        CloudStandIn::Request request;
        request.endpoint = endpoint;
        request.method = parsed.method;
        request.path = parsed.url.path(QUrl::FullyEncoded).toLatin1();
        request.body = parsed.body;
        request.time = QDateTime::currentMSecsSinceEpoch();
        // Headers come from the raw bytes, so their names, values and order are kept as sent; the
        // request target is the second word of the request line.
        const int headerEnd = head.indexOf("\r\n\r\n");
        const QList<QByteArray> lines = head.left(headerEnd).split('\n');
        for (int i = 0; i < lines.size(); ++i) {
            const QByteArray line = lines.at(i).trimmed();
            if (i == 0) {
                const QList<QByteArray> words = line.split(' ');
                request.target = words.value(1);
                continue;
            }
            const int colon = line.indexOf(':');
            if (colon > 0)
                request.headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
        }
        // Recorded before any fault is applied, so reset, held and delayed requests also appear in
        // requests().
        owner->requests.append(request);
        // An endpoint fault takes precedence; an operation fault is looked up only when the
        // endpoint has none.
        FaultSetting fault = owner->takeFault(endpoint);
        if (fault.fault == CloudStandIn::Fault::None)
            fault = owner->takeOperationFault(request);
        // Emitted before the reply is written, so a slot sees the request while its answer is
        // still pending.
        emit owner->q->requestReceived(endpoint);
        switch (fault.fault) {
        case CloudStandIn::Fault::Reset:
            resetSocket(socket);
            return;
        case CloudStandIn::Fault::BlackHole:
            // Held until releaseHeld(); busy stops later requests on this connection from
            // overtaking it.
            busy = true;
            owner->held.append({this, request, parsed.keepAlive});
            return;
        case CloudStandIn::Fault::Delay:
            busy = true;
            // After the delay the request is answered, and reading resumes for any requests that
            // queued up in the meantime.
            QTimer::singleShot(fault.delayMs, this, [this, request, keepAlive = parsed.keepAlive]() {
                busy = false;
                handle(request, keepAlive);
                readInput();
            });
            return;
        case CloudStandIn::Fault::None:
        // Refuse takes effect through setFault closing the listener; a request that still arrives
        // is answered normally.
        case CloudStandIn::Fault::Refuse:
            handle(request, parsed.keepAlive);
            break;
        }
    }
}

void StandInConnection::handle(const CloudStandIn::Request& request, bool keepAlive)
{
    write(owner->answer(request), keepAlive);
}

void StandInConnection::write(const Answer& answer, bool keepAlive)
{
    // A socket already reset or aborted gets nothing.
    if (socket->state() != QAbstractSocket::ConnectedState)
        return;
    QByteArray head = "HTTP/1.1 " + QByteArray::number(answer.status) + ' ' + reason(answer.status) + "\r\n";
    if (answer.json)
        head += "Content-Type: application/json\r\n";
    if (!answer.location.isEmpty())
        head += "Location: " + answer.location + "\r\n";
    head += "Content-Length: " + QByteArray::number(answer.body.size()) + "\r\n";
    // Without keep-alive, the reply announces the close and the socket disconnects after writing.
    if (!keepAlive)
        head += "Connection: close\r\n";
    socket->write(head + "\r\n" + answer.body);
    if (!keepAlive)
        socket->disconnectFromHost();
}

bool CloudStandInPrivate::listen(CloudStandIn::Endpoint endpoint, quint16 port)
{
    QTcpServer& server = servers[endpoint];
    // Binds only to the loopback address. The port actually bound is stored, so setFault can
    // listen again on the same port after a Refuse.
    if (!server.listen(QHostAddress(QHostAddress::LocalHost), port))
        return false;
    ports[endpoint] = server.serverPort();
    return true;
}

void CloudStandInPrivate::accept(CloudStandIn::Endpoint endpoint)
{
    // Accepts every pending socket. Realtime sockets get a websocket handler and the others an
    // HTTP one, each parented to CloudStandIn.
    while (QTcpSocket* socket = servers[endpoint].nextPendingConnection()) {
        if (endpoint == CloudStandIn::Realtime) {
            auto* connection = new RealtimeConnection(this, socket);
            connection->setParent(q);
            realtime.append(connection);
            continue;
        }
        auto* connection = new StandInConnection(this, endpoint, socket);
        connection->setParent(q);
        connections.append(connection);
    }
}

// None and Refuse are returned without counting. Other faults count down: setFault(GraphQL, Reset,
// 2) resets two requests, after which the setting goes back to None.
FaultSetting CloudStandInPrivate::takeFault(CloudStandIn::Endpoint endpoint)
{
    FaultSetting& setting = faults[endpoint];
    const FaultSetting current = setting;
    if (setting.fault == CloudStandIn::Fault::None || setting.fault == CloudStandIn::Fault::Refuse)
        return current;
    if (setting.remaining > 0 && --setting.remaining == 0)
        setting = FaultSetting();
    return current;
}

FaultSetting CloudStandInPrivate::takeOperationFault(const CloudStandIn::Request& request)
{
    // Operation faults apply only to GraphQL requests; the body is parsed to find the operation
    // key.
    if (request.endpoint != CloudStandIn::GraphQL || operationFaults.isEmpty())
        return {};
    const QJsonObject body = QJsonDocument::fromJson(request.body).object();
    const auto it = operationFaults.find(CloudStandIn::operationKey(body.value("query").toString()));
    if (it == operationFaults.end())
        return {};
    const FaultSetting current = *it;
    // A positive count runs down and the entry is removed at zero. The copy returned still carries
    // the delay.
    if (it->remaining > 0 && --it->remaining == 0)
        operationFaults.erase(it);
    return current;
}

bool CloudStandInPrivate::apiKeyAccepted(const CloudStandIn::Request& request) const
{
    // The API key must be sent and must equal the configured key byte for byte.
    return request.hasHeader("x-api-key") && request.header("x-api-key") == apiKey.toUtf8();
}

// Routes by endpoint and exact path. On the token endpoint the browser pages are tried first.
// Realtime sockets never reach here, since accept() gives them their own handler.
Answer CloudStandInPrivate::answer(const CloudStandIn::Request& request)
{
    const Answer notFound{404, json({{"message", "Not Found"}})};
    switch (request.endpoint) {
    case CloudStandIn::Token: {
        Answer browser;
        if (answerBrowser(request, &browser))
            return browser;
        return request.path == CloudStandIn::tokenPath().toLatin1() ? answerToken(request) : notFound;
    }
    case CloudStandIn::Rest:
        return request.path == CloudStandIn::lookupPath().toLatin1() ? answerLookup(request) : notFound;
    case CloudStandIn::GraphQL:
        return request.path == CloudStandIn::graphqlPath().toLatin1() ? answerGraphql(request) : notFound;
    case CloudStandIn::Realtime:
    case CloudStandIn::EndpointCount:
        break;
    }
    return notFound;
}

Answer CloudStandInPrivate::answerToken(const CloudStandIn::Request& request)
{
    // GET is refused with 405; setProbeEmptyBody decides whether that reply carries a body.
    if (request.method == "GET") {
        if (probeEmpty)
            return {405, QByteArray()};
        return {405, json({{"message", "Method Not Allowed"}})};
    }
    if (request.method != "POST")
        return {405, json({{"message", "Method Not Allowed"}})};
    if (!apiKeyAccepted(request))
        return {403, json({{"message", "Forbidden"}})};
    return answerGrant(request);
}

Answer CloudStandInPrivate::answerGrant(const CloudStandIn::Request& request)
{
    // Content-Type is compared exactly, so a value with parameters added is refused.
    if (request.header("content-type") != "application/x-www-form-urlencoded")
        return oauthError("invalid_request", "form expected");
    const auto fields = request.form();
    // Exactly three fields, in the order grant_type, then code or refresh_token, then client_id.
    if (fields.size() != 3 || fields.at(0).first != "grant_type" || fields.at(2).first != "client_id")
        return oauthError("invalid_request", "fields out of order");
    const QString clientIdGiven = fields.at(2).second;
    if (clientIdGiven.isEmpty() || (!clientId.isEmpty() && clientIdGiven != clientId))
        return oauthError("invalid_client", "unknown client");
    const QString grantType = fields.at(0).second;
    QString grantRorg = rorg;
    QString oldRefresh;
    if (grantType == "authorization_code") {
        if (fields.at(1).first != "code")
            return oauthError("invalid_request", "fields out of order");
        if (!codes.contains(fields.at(1).second))
            return oauthError("invalid_grant", "unknown code");
        // A code works once: it is removed before the remaining checks, so even a refused grant
        // uses it up.
        codes.remove(fields.at(1).second);
    } else if (grantType == "refresh_token") {
        if (fields.at(1).first != "refresh_token")
            return oauthError("invalid_request", "fields out of order");
        // The refresh token is not consumed here; the rotation setting below decides what happens
        // to it.
        oldRefresh = fields.at(1).second;
        if (!refreshTokens.contains(oldRefresh))
            return oauthError("invalid_grant", "refresh token is not valid");
    } else {
        return oauthError("unsupported_grant_type", "unknown grant");
    }
    // Checked after the form, so malformed requests still get their specific errors.
    if (refuseGrants)
        return oauthError("invalid_grant", "refused");

    // The mode is taken before counting down, so setTokenReply(EmptyBody, 1) empties this reply
    // and leaves the next one Normal.
    const CloudStandIn::TokenReply mode = tokenReply;
    if (tokenReplyRemaining > 0 && --tokenReplyRemaining == 0)
        tokenReply = CloudStandIn::TokenReply::Normal;
    if (mode == CloudStandIn::TokenReply::EmptyBody)
        return {200, QByteArray()};
    if (mode == CloudStandIn::TokenReply::WithoutAccessToken)
        return {200, json({{"token_type", "Bearer"}})};

    QJsonObject reply{
        {"access_token", newAccessToken(grantRorg)}, {"token_type", "Bearer"}, {"expires_in", lifetime}};
    // An authorization_code grant always gets a new refresh token; a refresh grant follows the
    // rotation setting.
    if (oldRefresh.isEmpty()) {
        reply.insert("refresh_token", newRefreshToken(grantRorg));
    } else {
        switch (rotation) {
        case CloudStandIn::Rotation::Same:
            reply.insert("refresh_token", oldRefresh);
            break;
        case CloudStandIn::Rotation::NewRefuseOld:
            refreshTokens.remove(oldRefresh);
            reply.insert("refresh_token", newRefreshToken(grantRorg));
            break;
        case CloudStandIn::Rotation::NewKeepOld:
            reply.insert("refresh_token", newRefreshToken(grantRorg));
            break;
        // The reply then has no refresh_token field at all.
        case CloudStandIn::Rotation::None:
            break;
        }
    }
    return {200, json(reply)};
}

// Needs GET, the API key and no Authorization header. The URLs returned follow any setLookupUrls()
// override.
Answer CloudStandInPrivate::answerLookup(const CloudStandIn::Request& request)
{
    if (request.method != "GET")
        return {405, json({{"message", "Method Not Allowed"}})};
    if (!apiKeyAccepted(request))
        return {403, json({{"message", "Forbidden"}})};
    if (request.hasHeader("authorization"))
        return {400, json({{"message", "no Authorization expected"}})};
    switch (lookup) {
    case CloudStandIn::Lookup::ServerError:
        return {500, json({{"message", "Internal Server Error"}})};
    case CloudStandIn::Lookup::WithoutRealtime:
        return {200, json({{"url", q->graphqlUrl()}})};
    case CloudStandIn::Lookup::Normal:
        break;
    }
    return {200, json({{"url", q->graphqlUrl()}, {"realtime", q->realtimeUrl()}})};
}

// Checks run in this order: method, API key, access token, content headers, body shape, then the
// operation's shape. Every request that passes the body check is shape-checked and announced, even
// if a canned answer then replaces the reply.
Answer CloudStandInPrivate::answerGraphql(const CloudStandIn::Request& request)
{
    const auto graphqlError = [](int status, const QString& type, const QString& message) {
        return Answer{status,
                      json({{"errors", QJsonArray{QJsonObject{{"errorType", type}, {"message", message}}}}})};
    };
    if (request.method != "POST")
        return {405, json({{"message", "Method Not Allowed"}})};
    if (!apiKeyAccepted(request))
        return {403, json({{"message", "Forbidden"}})};
    if (!q->isAccessTokenValid(QString::fromLatin1(request.header("authorization"))))
        return graphqlError(401, "UnauthorizedException", "Valid authorization header not provided.");
    // charset is checked as a header of its own, not as part of Content-Type.
    if (request.header("content-type") != "application/json" || request.header("charset") != "UTF-8")
        return graphqlError(400, "BadRequestException", "content-type and charset expected");
    const QJsonObject body = QJsonDocument::fromJson(request.body).object();
    if (!body.value("query").isString() || !body.value("variables").isObject())
        return graphqlError(400, "BadRequestException", "query and variables expected");
    const QString key = CloudStandIn::operationKey(body.value("query").toString());
    const QJsonObject variables = body.value("variables").toObject();
    const bool wellFormed = checkOperation(key, body.value("query").toString(), variables);
    emit q->operationReceived(key, variables);
    const auto canned = graphqlAnswers.find(key);
    if (canned != graphqlAnswers.end()) {
        const Answer answer = *canned;
        // A count of zero or less is never used up, so that canned answer stays until replaced.
        if (canned->remaining > 0 && --canned->remaining == 0)
            graphqlAnswers.erase(canned);
        return answer;
    }
    // A malformed operation gets a GraphQL error inside an HTTP 200 reply.
    if (!wellFormed) {
        return {200,
                json({{"data", QJsonValue::Null},
                      {"errors", QJsonArray{QJsonObject{{"errorType", "ValidationError"},
                                                        {"message", "operation is not as expected"}}}}})};
    }
    Answer served;
    // The caller's organisation comes from its token, and every thing lookup below is limited to
    // it.
    const QString callerOrg = q->rorgOf(QString::fromLatin1(request.header("authorization")));
    if (answerRootOrg(key, callerOrg, &served))
        return served;
    if (answerSync(key, variables, callerOrg, int(request.body.size()), &served))
        return served;
    // Only reached when no handler took the key.
    mismatches << key + QStringLiteral(": unknown operation");
    return {200, json({{"data", QJsonValue::Null},
                       {"errors", QJsonArray{QJsonObject{{"errorType", "UnknownOperation"},
                                                         {"message", "unknown operation " + key}}}}})};
}

bool CloudStandInPrivate::checkOperation(const QString& key, const QString& text,
                                         const QJsonObject& variables)
{
    // Keys without a shape pass. Callers that need unknown operations recorded do that themselves,
    // as the realtime start handler does.
    const auto it = operationShapes().constFind(key);
    if (it == operationShapes().constEnd())
        return true;
    QStringList problems;
    // The text must match byte for byte; the mismatch notes where it first differs.
    if (text != it->text)
        problems << textDifference(it->text, text);
    QStringList declared;
    for (const auto& variable : it->variables) {
        declared << variable.first;
        const QString problem = checkVariable(variables.value(variable.first), variable.second);
        if (!problem.isEmpty())
            problems << QStringLiteral("variable %1: %2").arg(variable.first, problem);
    }
    // Variables sent but not declared are reported too.
    for (const QString& name : variables.keys()) {
        if (!declared.contains(name))
            problems << QStringLiteral("variable %1 is not declared").arg(name);
    }
    for (const QString& problem : qAsConst(problems))
        mismatches << key + QStringLiteral(": ") + problem;
    return problems.isEmpty();
}

// Searches in creation order and returns the first thing with the same organisation, serial number
// and model.
QString CloudStandInPrivate::findThing(const QString& org, const QString& serialnum,
                                       const QString& model) const
{
    for (const QString& id : thingOrder) {
        const CloudStandIn::Thing& thing = things[id];
        if (thing.org == org && thing.serialnum == serialnum && thing.model == model)
            return id;
    }
    return {};
}

QString CloudStandInPrivate::makeThing(const QString& org, const QString& serialnum, const QString& model,
                                       const QString& name)
{
    // An existing thing is returned unchanged; the name given is not applied to it.
    const QString found = findThing(org, serialnum, model);
    if (!found.isEmpty())
        return found;
    CloudStandIn::Thing thing;
    thing.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    thing.org = org;
    thing.serialnum = serialnum;
    thing.model = model;
    thing.name = name;
    const QString now = QString::number(QDateTime::currentMSecsSinceEpoch());
    // All six timestamps get the same millisecond time, as text.
    for (const char* key : {"ts_settings_mod", "ts_messages_mod", "ts_info_mod", "ts_properties_mod",
                            "ts_maintenance_mod", "ts_dashboard_mod"})
        thing.times.insert(QLatin1String(key), now);
    thing.config = newThingConfig;
    things.insert(thing.id, thing);
    thingOrder << thing.id;
    return thing.id;
}

// Takes register, meta, getConfig, transactionUpdate and the seven segment writes. A thing of
// another organisation is answered exactly like a missing one.
bool CloudStandInPrivate::answerSync(const QString& key, const QJsonObject& variables, const QString& org,
                                     int bodySize, Answer* answer)
{
    const auto notFound = [](const QString& field, const QString& id) {
        return Answer{200, json({{"data", QJsonObject{{field, QJsonValue::Null}}},
                                 {"errors", QJsonArray{QJsonObject{{"errorType", "NotFound"},
                                                                   {"message", "no thing " + id}}}}})};
    };
    // A thing of the caller's organisation, or null.
    const auto ownThing = [this, &org](const QString& id) -> CloudStandIn::Thing* {
        const auto it = things.find(id);
        // Yields a pointer into the hash; it is used before anything else changes the hash.
        return it == things.end() || it->org != org ? nullptr : &it.value();
    };

    // Registering the same organisation, serial number and model again returns the existing thing.
    if (key == QLatin1String("mutation register")) {
        const QString id =
            makeThing(org, variables.value("serialnum").toString(), variables.value("ref").toString(),
                      variables.value("ref_name").toString());
        const CloudStandIn::Thing& thing = things[id];
        QJsonObject result{{"id", thing.id},
                           {"rorg", thing.org},
                           {"org", thing.org},
                           {"model", thing.model},
                           {"sn", thing.serialnum},
                           {"name", thing.name},
                           {"state", QJsonValue::Null},
                           {"image", QJsonValue::Null},
                           {"ts_last_seen", QJsonValue::Null}};
        for (auto it = thing.times.cbegin(); it != thing.times.cend(); ++it)
            result.insert(it.key(), QJsonValue::fromVariant(it.value()));
        *answer = {200, json({{"data", QJsonObject{{"registerThing", result}}}})};
        return true;
    }
    // meta stores the thing's meta text. Both meta and getConfig answer with the thing's config as
    // a JSON string.
    if (key == QLatin1String("mutation meta") || key == QLatin1String("query getConfig")) {
        const QString field =
            key == QLatin1String("mutation meta") ? QStringLiteral("meta") : QStringLiteral("getConfig");
        const QString id = variables.value("cloudid").toString();
        CloudStandIn::Thing* thing = ownThing(id);
        if (!thing) {
            *answer = notFound(field, id);
            return true;
        }
        if (field == QLatin1String("meta"))
            thing->meta = variables.value("meta").toString().toUtf8();
        *answer = {200, json({{"data", QJsonObject{{field, QString::fromUtf8(thing->config)}}}})};
        return true;
    }
    if (key == QLatin1String("mutation transactionUpdate")) {
        const QString id = variables.value("cloudid").toString();
        if (!ownThing(id)) {
            *answer = notFound(QStringLiteral("configurationChange"), id);
            return true;
        }
        // Recorded for transactionReports(); the reply echoes the variables, with request_values
        // cut down to name and value.
        CloudStandIn::TransactionReport report;
        report.thingId = id;
        report.transactionId = variables.value("transactionid").toString();
        report.state = variables.value("state").toString();
        report.tsmod = variables.value("tsmod").toString();
        report.requestValues = variables.value("request_values").toArray();
        reports << report;
        QJsonArray values;
        for (const QJsonValue& value : qAsConst(report.requestValues)) {
            const QJsonObject item = value.toObject();
            values << QJsonObject{{"name", item.value("name")}, {"value", item.value("value")}};
        }
        const QJsonObject result{{"ts_mod", report.tsmod},
                                 {"thingId", id},
                                 {"transaction_id", variables.value("transactionid")},
                                 {"request_status", variables.value("state")},
                                 {"request_values", values}};
        *answer = {200, json({{"data", QJsonObject{{"configurationChange", result}}}})};
        return true;
    }
    // Segment writes first check that the caller owns the thing.
    if (!segmentOf(key).isEmpty()) {
        const QString id = variables.value("thingid").toString();
        if (!ownThing(id)) {
            *answer = notFound(key.mid(int(qstrlen("mutation "))), id);
            return true;
        }
        *answer = answerWrite(key, variables, bodySize);
        return true;
    }
    return false;
}

Answer CloudStandInPrivate::answerWrite(const QString& key, const QJsonObject& variables, int bodySize)
{
    CloudStandIn::SegmentWrite write;
    write.thingId = variables.value("thingid").toString();
    write.segment = segmentOf(key);
    write.mutation = key.mid(int(qstrlen("mutation ")));
    const bool messages = write.segment == QLatin1String("messages");
    write.items = variables.value(messages ? "messages" : "parameters").toArray();
    write.tsModLatest = variables.value("ts_mod_latest").toString();
    // The limit applies to the whole request body, not to the items. A write over it is still
    // recorded, with status 413, but nothing is stored.
    if (payloadLimit >= 0 && bodySize > payloadLimit) {
        write.status = 413;
        writes << write;
        return {413, json({{"message", "Request entity too large"}})};
    }
    writes << write;
    // The thing is known to exist, because answerSync checked it. Items are keyed by name, or by
    // id for messages, so a later item with the same key replaces the earlier one.
    auto& stored = things[write.thingId].segments[write.segment];
    for (const QJsonValue& value : qAsConst(write.items)) {
        const QJsonObject item = value.toObject();
        stored.insert(item.value(messages ? "id" : "name").toString(), item);
    }
    const QString answered = writeAnswerTime.isEmpty() ? write.tsModLatest : writeAnswerTime;
    return {200, json({{"data", QJsonObject{{write.mutation, QJsonObject{{"ts_mod_latest", answered}}}}}})};
}

// Sends only to subscriptions of this operation whose variable has exactly this value, and returns
// how many messages went out.
int CloudStandInPrivate::push(const QString& operation, const QString& variable, const QString& value,
                              const QJsonObject& payload)
{
    int count = 0;
    for (const auto& connection : qAsConst(realtime)) {
        if (!connection)
            continue;
        for (const auto& subscription : qAsConst(connection->subscriptions)) {
            if (subscription.operation == operation &&
                subscription.variables.value(variable).toString() == value) {
                connection->sendMessage({{"id", subscription.id}, {"type", "data"}, {"payload", payload}});
                ++count;
            }
        }
    }
    return count;
}

bool CloudStandInPrivate::answerRootOrg(const QString& key, const QString& org, Answer* answer) const
{
    // Lists the caller's things in creation order; an empty state is sent as null.
    if (key != QLatin1String("query OrgThingsQuery"))
        return false;
    QJsonArray list;
    for (const QString& id : thingOrder) {
        const CloudStandIn::Thing& thing = things[id];
        if (thing.org == org)
            list.append(QJsonObject{{"id", thing.id},
                                    {"state", thing.state.isEmpty() ? QJsonValue() : QJsonValue(thing.state)}});
    }
    *answer = {200, json({{"data", QJsonObject{{"getRootOrg", QJsonObject{{"things", list}}}}}})};
    return true;
}

// Builds a three-part, dot-separated token. The first part is a fixed encoded header, the middle a
// base64url payload, and the third random bytes with no signature. Each token is stored with its
// organisation and expiry and added to secrets.
QString CloudStandInPrivate::newAccessToken(const QString& tokenRorg)
{
    const auto encode = [](const QByteArray& bytes) {
        return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    };
    const QByteArray header = encode(R"({"alg":"RS256","typ":"JWT"})");
    QByteArray payload;
    // A payload whose encoding holds "-" and "_", as real ones often do.
    const QString jti = QString::fromLatin1(randomBytes(6).toHex());
    // Up to 64 tries, each adding one 'a' to field x. That shifts how the fixed text falls on
    // base64's three-byte groups, until the encoding holds both '-' and '_'.
    for (int shift = 0; shift < 64 && (!payload.contains('-') || !payload.contains('_')); ++shift) {
        payload = encode(json({{"sub", "user-1"},
                               {"rorg", tokenRorg},
                               {"jti", jti},
                               {"x", QString(shift, QLatin1Char('a')) + QStringLiteral("~~>>??~~>>??")}}));
    }
    // 16 random bytes give 24 base64 characters ending in "==", so the token also carries '+', '/'
    // and '=' along with the fixed prefix of the last part.
    const QString token = QString::fromLatin1(header + '.' + payload + ".~~~+/" + randomBytes(16).toBase64());
    accessTokens.insert(token,
                        {tokenRorg, QDateTime::currentMSecsSinceEpoch() + qint64(lifetime) * 1000, false});
    secrets.append(token);
    return token;
}

QString CloudStandInPrivate::newRefreshToken(const QString& tokenRorg)
{
    // 12 random bytes give 16 base64 characters with no padding; the prefix and the added '=' make
    // sure '+', '/' and '=' appear, so the token must be form-encoded to survive.
    const QString token = QStringLiteral("R+/") + QString::fromLatin1(randomBytes(12).toBase64()) + '=';
    refreshTokens.insert(token, tokenRorg);
    secrets.append(token);
    return token;
}

QString CloudStandInPrivate::url(CloudStandIn::Endpoint endpoint, const QString& path,
                                 const QString& scheme) const
{
    return QStringLiteral("%1://127.0.0.1:%2%3").arg(scheme).arg(ports[endpoint]).arg(path);
}

RealtimeConnection::RealtimeConnection(CloudStandInPrivate* owner, QTcpSocket* socket)
    : owner(owner)
    , socket(socket)
{
    // The socket dies with the connection. The keep-alive timer repeats once started and is
    // stopped on disconnect before the object is deleted.
    socket->setParent(this);
    keepAlive.setSingleShot(false);
    connect(&keepAlive, &QTimer::timeout, this, [this]() { sendMessage({{"type", "ka"}}); });
    connect(socket, &QTcpSocket::readyRead, this, [this]() { readInput(); });
    connect(socket, &QTcpSocket::disconnected, this, [this]() {
        keepAlive.stop();
        deleteLater();
    });
}

// Until the upgrade, waits for a whole handshake. Bytes after it stay in buffer and are read as
// frames once the handshake is accepted.
void RealtimeConnection::readInput()
{
    buffer += socket->readAll();
    if (upgraded) {
        readFrames();
        return;
    }
    // While the handshake is held back, new bytes only accumulate.
    if (waiting)
        return;
    WebSocketCodec::Handshake handshake;
    const auto result = WebSocketCodec::takeHandshake(buffer, &handshake);
    if (result == WebSocketCodec::Result::NeedMore)
        return;
    // A malformed handshake gets 400 and the connection is closed.
    if (result == WebSocketCodec::Result::Error) {
        socket->write(WebSocketCodec::refuseHandshake(400, "{}"));
        socket->disconnectFromHost();
        return;
    }
    CloudStandIn::Request request;
    request.endpoint = CloudStandIn::Realtime;
    request.method = handshake.method;
    request.target = handshake.target;
    // path leaves out the query. With no '?', indexOf gives -1 and left(-1) keeps the whole
    // target.
    request.path = handshake.target.left(handshake.target.indexOf('?'));
    request.headers = handshake.headers;
    request.time = QDateTime::currentMSecsSinceEpoch();
    owner->requests.append(request);
    // Only endpoint faults apply here; operation faults are never checked for the realtime
    // endpoint.
    const FaultSetting fault = owner->takeFault(CloudStandIn::Realtime);
    emit owner->q->requestReceived(CloudStandIn::Realtime);
    switch (fault.fault) {
    case CloudStandIn::Fault::Reset:
        resetSocket(socket);
        return;
    case CloudStandIn::Fault::BlackHole:
        waiting = true;
        return;
    case CloudStandIn::Fault::Delay:
        waiting = true;
        QTimer::singleShot(fault.delayMs, this, [this, handshake]() {
            waiting = false;
            answerHandshake(handshake);
        });
        return;
    case CloudStandIn::Fault::None:
    case CloudStandIn::Fault::Refuse:
        answerHandshake(handshake);
        return;
    }
}

// An empty result means accept; otherwise it names the first check that failed, and that text goes
// into the 401 reply.
QByteArray RealtimeConnection::checkHandshake(const WebSocketCodec::Handshake& handshake) const
{
    if (owner->refuseUpgrade)
        return "upgrade refused";
    if (!handshake.isUpgrade())
        return "not a websocket upgrade";
    if (!handshake.protocols().contains("graphql-ws"))
        return "graphql-ws expected";
    const int question = handshake.target.indexOf('?');
    // The path must be realtimePath() with a trailing slash, followed by a query.
    if (question < 0 || handshake.target.left(question) != CloudStandIn::realtimePath().toLatin1() + '/')
        return "unknown path";
    QHash<QByteArray, QByteArray> items;
    const QList<QByteArray> pairs = handshake.target.mid(question + 1).split('&');
    for (const QByteArray& pair : pairs) {
        const int equals = pair.indexOf('=');
        items.insert(pair.left(equals), equals < 0 ? QByteArray() : pair.mid(equals + 1));
    }
    // The payload item must equal this fixed encoded text exactly.
    if (items.value("payload") != "e30=")
        return "payload {} expected";
    // The header item must be strict base64. Its JSON must have exactly the keys Authorization and
    // host; keys() sorts them, and uppercase 'A' sorts before 'h'.
    const auto header =
        QByteArray::fromBase64Encoding(items.value("header"), QByteArray::AbortOnBase64DecodingErrors);
    if (!header)
        return "header is not base64";
    const QJsonObject object = QJsonDocument::fromJson(*header).object();
    if (object.keys() != QStringList{"Authorization", "host"})
        return "header keys";
    if (!owner->q->isAccessTokenValid(object.value("Authorization").toString()))
        return "token not valid";
    // The host is compared with the host of graphqlUrl(), so it follows any setLookupUrls()
    // override.
    if (object.value("host").toString() != QUrl(owner->q->graphqlUrl()).host())
        return "host";
    return {};
}

void RealtimeConnection::answerHandshake(const WebSocketCodec::Handshake& handshake)
{
    // May run after a delay, by which time the socket can be gone.
    if (socket->state() != QAbstractSocket::ConnectedState)
        return;
    const QByteArray refusal = checkHandshake(handshake);
    if (!refusal.isEmpty()) {
        socket->write(
            WebSocketCodec::refuseHandshake(401, json({{"message", QString::fromLatin1(refusal)}})));
        socket->disconnectFromHost();
        return;
    }
    socket->write(WebSocketCodec::acceptHandshake(handshake.header("sec-websocket-key"), "graphql-ws"));
    upgraded = true;
    // Frames sent right behind the handshake are read now rather than waiting for more input.
    if (!buffer.isEmpty())
        readFrames();
}

void RealtimeConnection::readFrames()
{
    for (;;) {
        WebSocketCodec::Frame frame;
        const auto result = WebSocketCodec::takeFrame(buffer, &frame);
        if (result == WebSocketCodec::Result::NeedMore)
            return;
        QList<WebSocketMessageReader::Message> messages;
        // A codec error or a frame the reader rejects closes with status 1002 and ends the
        // connection; the rejected frame is not recorded.
        if (result == WebSocketCodec::Result::Error || !reader.add(frame, &messages)) {
            sendFrame(WebSocketCodec::Close, WebSocketCodec::closePayload(1002));
            socket->disconnectFromHost();
            return;
        }
        owner->frames.append(
            {true, frame.opcode, frame.payload, frame.wireSize, QDateTime::currentMSecsSinceEpoch()});
        for (const auto& message : qAsConst(messages)) {
            switch (message.opcode) {
            case WebSocketCodec::Ping:
                // Answers a ping with a pong carrying the same payload.
                sendFrame(WebSocketCodec::Pong, message.payload);
                break;
            case WebSocketCodec::Close:
                // Echoes the first two payload bytes, the close code, unless our own Close went
                // first, then stops reading.
                if (!closeSent)
                    sendFrame(WebSocketCodec::Close, message.payload.left(2));
                socket->disconnectFromHost();
                return;
            case WebSocketCodec::Text: {
                const QJsonObject object = QJsonDocument::fromJson(message.payload).object();
                owner->messages.append({true, object});
                emit owner->q->realtimeMessage(object);
                handleMessage(object);
                break;
            }
            default:
                break;
            }
        }
    }
}

void RealtimeConnection::sendFrame(quint8 opcode, const QByteArray& payload)
{
    // Nothing is sent or recorded once the socket is no longer connected.
    if (socket->state() != QAbstractSocket::ConnectedState)
        return;
    if (opcode == WebSocketCodec::Close)
        closeSent = true;
    const QByteArray frame = WebSocketCodec::encodeFrame(opcode, payload);
    // Records the frame with its encoded size on the wire.
    owner->frames.append({false, opcode, payload, int(frame.size()), QDateTime::currentMSecsSinceEpoch()});
    socket->write(frame);
}

void RealtimeConnection::sendMessage(const QJsonObject& message)
{
    // Recorded only while connected, matching sendFrame, which drops the frame otherwise.
    if (socket->state() == QAbstractSocket::ConnectedState)
        owner->messages.append({false, message});
    sendFrame(WebSocketCodec::Text, json(message));
}

void RealtimeConnection::sendError(const QString& id, const QString& text)
{
    const QJsonObject error{{"errorType", "Unauthorized"}, {"message", text}};
    const QJsonObject payload{{"errors", QJsonArray{error}}};
    sendMessage({{"id", id}, {"type", "error"}, {"payload", payload}});
}

void RealtimeConnection::restartKeepAlive()
{
    // An interval of zero or less leaves the timer stopped.
    keepAlive.stop();
    if (owner->keepAliveMs > 0)
        keepAlive.start(owner->keepAliveMs);
}

void RealtimeConnection::handleMessage(const QJsonObject& message)
{
    // Only connection_init, start and stop are acted on; other types are recorded but ignored.
    const QString type = message.value("type").toString();
    const QString id = message.value("id").toString();
    if (type == "connection_init") {
        QJsonObject ack{{"type", "connection_ack"}};
        if (owner->connectionTimeoutMs >= 0)
            ack.insert("payload", QJsonObject{{"connectionTimeoutMs", owner->connectionTimeoutMs}});
        sendMessage(ack);
        restartKeepAlive();
    } else if (type == "start") {
        const QJsonObject payload = message.value("payload").toObject();
        const QJsonObject authorization =
            payload.value("extensions").toObject().value("authorization").toObject();
        const QString token = authorization.value("Authorization").toString();
        // A start needs a valid token and the GraphQL host in payload.extensions.authorization.
        if (!owner->q->isAccessTokenValid(token) ||
            authorization.value("host").toString() != QUrl(owner->q->graphqlUrl()).host()) {
            sendError(id, QStringLiteral("not authorized"));
            return;
        }
        // The operation itself is a JSON text inside payload.data.
        const QJsonObject operation =
            QJsonDocument::fromJson(payload.value("data").toString().toUtf8()).object();
        const QJsonObject variables = operation.value("variables").toObject();
        const QString key = CloudStandIn::operationKey(operation.value("query").toString());
        // Unknown operations are recorded here, because checkOperation passes them silently.
        if (!operationShapes().contains(key))
            owner->mismatches << key + QStringLiteral(": unknown operation");
        owner->checkOperation(key, operation.value("query").toString(), variables);
        emit owner->q->operationReceived(key, variables);
        // An xlcorg variable must name the token's own organisation.
        if (variables.contains("xlcorg") && variables.value("xlcorg").toString() != owner->q->rorgOf(token)) {
            sendError(id, QStringLiteral("xlcorg is not the organisation of the token"));
            return;
        }
        // A cloudid naming a known thing must belong to the token's organisation; ids the map does
        // not hold pass this check.
        const auto thing = owner->things.constFind(variables.value("cloudid").toString());
        if (thing != owner->things.constEnd() && thing->org != owner->q->rorgOf(token)) {
            sendError(id, QStringLiteral("the thing is not of the organisation of the token"));
            return;
        }
        // Refusals count down: setStartErrors(key, 2) refuses two starts of that operation and
        // then removes the entry.
        const auto refusal = owner->startErrors.find(key);
        if (refusal != owner->startErrors.end()) {
            if (--*refusal <= 0)
                owner->startErrors.erase(refusal);
            sendError(id, QStringLiteral("start refused"));
            return;
        }
        // The subscription is live even while its start_ack is held back.
        subscriptions.append({id, key, variables});
        if (owner->autoStartAck)
            sendMessage({{"id", id}, {"type", "start_ack"}});
        else
            unacknowledged.append(id);
    } else if (type == "stop") {
        // Removes every subscription with this id; "complete" is sent even when none matched.
        for (int i = 0; i < subscriptions.size(); ++i) {
            if (subscriptions.at(i).id == id)
                subscriptions.removeAt(i--);
        }
        sendMessage({{"id", id}, {"type", "complete"}});
    }
}

CloudStandIn::CloudStandIn(QObject* parent)
    : QObject(parent)
    , d(std::make_unique<CloudStandInPrivate>(this))
{
    // The default API key counts as a secret from the start. The servers do not listen until
    // start().
    d->secrets.append(d->apiKey);
    for (int i = 0; i < EndpointCount; ++i) {
        const auto endpoint = Endpoint(i);
        connect(&d->servers[i], &QTcpServer::newConnection, this,
                [this, endpoint]() { d->accept(endpoint); });
    }
}

CloudStandIn::~CloudStandIn()
{
    // Connections are deleted here, while d still exists. As children of this object they would
    // otherwise be deleted only after d was destroyed, and they point into it.
    for (const auto& connection : qAsConst(d->realtime))
        delete connection.data();
    for (const auto& connection : qAsConst(d->connections))
        delete connection.data();
}

bool CloudStandIn::start()
{
    return start(Ports());
}

bool CloudStandIn::start(const Ports& ports)
{
    // Stops at the first endpoint that cannot listen; endpoints already listening stay open.
    return d->listen(Token, ports.token) && d->listen(Rest, ports.rest) &&
           d->listen(GraphQL, ports.graphql) && d->listen(Realtime, ports.realtime);
}

quint16 CloudStandIn::port(Endpoint endpoint) const
{
    return d->ports[endpoint];
}

QString CloudStandIn::tokenPath()
{
    return QStringLiteral("/login/authorize");
}

QString CloudStandIn::lookupPath()
{
    return QStringLiteral("/v2/appsync-url");
}

QString CloudStandIn::graphqlPath()
{
    return QStringLiteral("/graphql");
}

QString CloudStandIn::realtimePath()
{
    return QStringLiteral("/graphql/realtime");
}

QString CloudStandIn::tokenUrl() const
{
    return d->url(Token, tokenPath());
}

QString CloudStandIn::restUrl() const
{
    return d->url(Rest, QStringLiteral("/v2"));
}

QString CloudStandIn::lookupUrl() const
{
    return d->url(Rest, lookupPath());
}

QString CloudStandIn::graphqlUrl() const
{
    // setLookupUrls() overrides the URL the lookup returns and the host the realtime checks
    // expect.
    return d->lookupGraphqlUrl.isEmpty() ? d->url(GraphQL, graphqlPath()) : d->lookupGraphqlUrl;
}

QString CloudStandIn::realtimeUrl() const
{
    return d->lookupRealtimeUrl.isEmpty() ? d->url(Realtime, realtimePath(), QStringLiteral("ws"))
                                          : d->lookupRealtimeUrl;
}

void CloudStandIn::setLookupUrls(const QString& graphqlUrl, const QString& realtimeUrl)
{
    d->lookupGraphqlUrl = graphqlUrl;
    d->lookupRealtimeUrl = realtimeUrl;
}

void CloudStandIn::setFault(Endpoint endpoint, Fault fault, int count, int delayMs)
{
    // Refuse closes the listener and aborts open HTTP connections of the endpoint; realtime
    // connections are in another list and stay open. Any other fault reopens the listener on its
    // earlier port once one was bound.
    d->faults[endpoint] = {fault, count, delayMs};
    QTcpServer& server = d->servers[endpoint];
    if (fault == Fault::Refuse) {
        server.close();
        for (const auto& connection : qAsConst(d->connections)) {
            if (connection && connection->endpoint == endpoint)
                connection->socket->abort();
        }
    } else if (!server.isListening() && d->ports[endpoint] != 0) {
        d->listen(endpoint, d->ports[endpoint]);
    }
}

QList<CloudStandIn::Request> CloudStandIn::requests() const
{
    return d->requests;
}

QList<CloudStandIn::Request> CloudStandIn::requests(Endpoint endpoint) const
{
    QList<Request> selected;
    for (const Request& request : qAsConst(d->requests)) {
        if (request.endpoint == endpoint)
            selected.append(request);
    }
    return selected;
}

int CloudStandIn::requestCount(Endpoint endpoint) const
{
    return requests(endpoint).size();
}

void CloudStandIn::clearRequests()
{
    d->requests.clear();
}

QString CloudStandIn::apiKey() const
{
    return d->apiKey;
}

void CloudStandIn::setApiKey(const QString& apiKey)
{
    d->apiKey = apiKey;
    // The previous key stays in secrets.
    d->secrets.append(apiKey);
}

void CloudStandIn::setClientId(const QString& clientId)
{
    d->clientId = clientId;
}

void CloudStandIn::setTokenLifetime(int seconds)
{
    d->lifetime = seconds;
}

void CloudStandIn::setRotation(Rotation rotation)
{
    d->rotation = rotation;
}

void CloudStandIn::setRorg(const QString& rorg)
{
    d->rorg = rorg;
}

void CloudStandIn::setTokenReply(TokenReply reply, int count)
{
    d->tokenReply = reply;
    d->tokenReplyRemaining = count;
}

void CloudStandIn::setRefuseGrants(bool refuse)
{
    d->refuseGrants = refuse;
}

void CloudStandIn::setProbeEmptyBody(bool empty)
{
    d->probeEmpty = empty;
}

void CloudStandIn::setLookup(Lookup lookup)
{
    d->lookup = lookup;
}

QString CloudStandIn::issueCode()
{
    // 9 random bytes give 12 base64 characters; with the prefix and trailing '=', the code carries
    // '+', '/' and '='. It is tied to the current rorg.
    const QString code = QStringLiteral("C+/") + QString::fromLatin1(randomBytes(9).toBase64()) + '=';
    d->codes.insert(code, d->rorg);
    d->secrets.append(code);
    return code;
}

QPair<QString, QString> CloudStandIn::issueTokens()
{
    return {d->newAccessToken(d->rorg), d->newRefreshToken(d->rorg)};
}

void CloudStandIn::revokeRefreshToken(const QString& refreshToken)
{
    d->refreshTokens.remove(refreshToken);
}

void CloudStandIn::expireAccessTokens()
{
    // Marks only tokens already issued; later tokens are valid again.
    for (auto& token : d->accessTokens)
        token.expired = true;
}

bool CloudStandIn::isAccessTokenValid(const QString& accessToken) const
{
    // Valid means issued, not marked expired, and not past its lifetime.
    const auto it = d->accessTokens.constFind(accessToken);
    return it != d->accessTokens.constEnd() && !it->expired &&
           it->expiresAt > QDateTime::currentMSecsSinceEpoch();
}

bool CloudStandIn::isRefreshTokenValid(const QString& refreshToken) const
{
    return d->refreshTokens.contains(refreshToken);
}

QString CloudStandIn::rorgOf(const QString& accessToken) const
{
    // An unknown token gives an empty organisation.
    return d->accessTokens.value(accessToken).rorg;
}

QStringList CloudStandIn::secrets() const
{
    return d->secrets;
}

void CloudStandIn::setGraphqlAnswer(const QString& operation, int status, const QByteArray& body, int count)
{
    // Replaces any earlier setting. A count of 0 only removes it; a negative count never runs out.
    d->graphqlAnswers.remove(operation);
    if (count == 0)
        return;
    Answer answer(status, body, true);
    answer.remaining = count;
    d->graphqlAnswers.insert(operation, answer);
}

void CloudStandIn::setOperationFault(const QString& operation, Fault fault, int count, int delayMs)
{
    if (fault == Fault::None || count == 0)
        d->operationFaults.remove(operation);
    else
        d->operationFaults.insert(operation, {fault, count, delayMs});
}

int CloudStandIn::releaseHeld(int count)
{
    int released = 0;
    // Releases the oldest held requests first; a negative count releases all. Entries whose
    // connection is gone are dropped without counting.
    while (!d->held.isEmpty() && (count < 0 || released < count)) {
        const HeldRequest held = d->held.takeFirst();
        StandInConnection* connection = held.connection;
        if (!connection)
            continue;
        connection->busy = false;
        connection->handle(held.request, held.keepAlive);
        // Resumes reading, so requests that queued behind the held one get answered.
        connection->readInput();
        ++released;
    }
    return released;
}

QString CloudStandIn::operationKey(const QString& query)
{
    // "mutation meta($cloudid : ID! ...)" gives "mutation meta", an anonymous "query { ... }"
    // gives "query", and a bare "{ ... }" also gives "query"; anything else gives an empty key.
    static const QRegularExpression pattern(
        QStringLiteral(R"(^\s*(query|mutation|subscription)\b\s*([_A-Za-z][_0-9A-Za-z]*)?)"));
    const QRegularExpressionMatch match = pattern.match(query);
    if (!match.hasMatch())
        return query.trimmed().startsWith(QLatin1Char('{')) ? QStringLiteral("query") : QString();
    const QString name = match.captured(2);
    return name.isEmpty() ? match.captured(1) : match.captured(1) + QLatin1Char(' ') + name;
}

void CloudStandIn::setRefuseUpgrade(bool refuse)
{
    d->refuseUpgrade = refuse;
}

void CloudStandIn::setConnectionTimeoutMs(int milliseconds)
{
    d->connectionTimeoutMs = milliseconds;
}

void CloudStandIn::setKeepAliveInterval(int milliseconds)
{
    d->keepAliveMs = milliseconds;
    // Only timers already running pick up the new interval; the others start with it on
    // connection_init.
    for (const auto& connection : qAsConst(d->realtime)) {
        if (connection && connection->keepAlive.isActive())
            connection->restartKeepAlive();
    }
}

// Sends to every subscription of the operation, whatever its variables.
int CloudStandIn::pushData(const QString& operation, const QJsonObject& payload)
{
    int count = 0;
    for (const auto& connection : qAsConst(d->realtime)) {
        if (!connection)
            continue;
        for (const auto& subscription : qAsConst(connection->subscriptions)) {
            if (subscription.operation == operation) {
                connection->sendMessage({{"id", subscription.id}, {"type", "data"}, {"payload", payload}});
                ++count;
            }
        }
    }
    return count;
}

// Sends to every upgraded connection, whether or not it has a subscription with that id.
void CloudStandIn::pushDataTo(const QString& id, const QJsonObject& payload)
{
    for (const auto& connection : qAsConst(d->realtime)) {
        if (connection && connection->upgraded)
            connection->sendMessage({{"id", id}, {"type", "data"}, {"payload", payload}});
    }
}

void CloudStandIn::sendRealtimeError(const QJsonArray& errors)
{
    for (const auto& connection : qAsConst(d->realtime)) {
        if (connection && connection->upgraded)
            connection->sendMessage({{"type", "error"}, {"payload", QJsonObject{{"errors", errors}}}});
    }
}

// Each matching subscription gets "complete" and is removed, so later pushes skip it.
void CloudStandIn::sendComplete(const QString& operation)
{
    for (const auto& connection : qAsConst(d->realtime)) {
        if (!connection)
            continue;
        for (int i = 0; i < connection->subscriptions.size(); ++i) {
            if (connection->subscriptions.at(i).operation != operation)
                continue;
            connection->sendMessage({{"id", connection->subscriptions.at(i).id}, {"type", "complete"}});
            connection->subscriptions.removeAt(i--);
        }
    }
}

// Sends Close without disconnecting; the connection ends when the client answers, and that answer
// is not echoed because closeSent is set.
void CloudStandIn::closeRealtime(quint16 code)
{
    for (const auto& connection : qAsConst(d->realtime)) {
        if (connection && connection->upgraded) {
            connection->keepAlive.stop();
            connection->sendFrame(WebSocketCodec::Close, WebSocketCodec::closePayload(code));
        }
    }
}

void CloudStandIn::resetRealtime()
{
    for (const auto& connection : qAsConst(d->realtime)) {
        if (connection)
            resetSocket(connection->socket);
    }
}

int CloudStandIn::realtimeConnectionCount() const
{
    int count = 0;
    for (const auto& connection : qAsConst(d->realtime)) {
        // Counts only sockets still connected; upgraded or not makes no difference.
        if (connection && connection->socket->state() == QAbstractSocket::ConnectedState)
            ++count;
    }
    return count;
}

QList<CloudStandIn::Frame> CloudStandIn::realtimeFrames() const
{
    return d->frames;
}

QList<QJsonObject> CloudStandIn::realtimeMessages(bool fromClient) const
{
    QList<QJsonObject> messages;
    for (const auto& message : qAsConst(d->messages)) {
        if (message.first == fromClient)
            messages.append(message.second);
    }
    return messages;
}

QList<CloudStandIn::Subscription> CloudStandIn::realtimeSubscriptions() const
{
    QList<Subscription> all;
    for (const auto& connection : qAsConst(d->realtime)) {
        if (connection)
            all += connection->subscriptions;
    }
    return all;
}

// A count of zero or less removes the setting.
void CloudStandIn::setStartErrors(const QString& operation, int count)
{
    if (count > 0)
        d->startErrors.insert(operation, count);
    else
        d->startErrors.remove(operation);
}

void CloudStandIn::setAutoStartAck(bool automatic)
{
    d->autoStartAck = automatic;
}

void CloudStandIn::sendStartAcks()
{
    // Acknowledges every held start, then forgets them.
    for (const auto& connection : qAsConst(d->realtime)) {
        if (!connection)
            continue;
        for (const QString& id : qAsConst(connection->unacknowledged))
            connection->sendMessage({{"id", id}, {"type", "start_ack"}});
        connection->unacknowledged.clear();
    }
}

QString CloudStandIn::addThing(const QString& org, const QString& serialnum, const QString& model,
                               const QString& name)
{
    // The same as a register call: the existing id comes back for the same organisation, serial
    // number and model.
    return d->makeThing(org, serialnum, model, name);
}

QStringList CloudStandIn::thingIds() const
{
    return d->thingOrder;
}

CloudStandIn::Thing CloudStandIn::thing(const QString& id) const
{
    return d->things.value(id);
}

void CloudStandIn::setThingTimes(const QString& id, const QVariantMap& times)
{
    // Unknown ids are ignored, so no empty thing is created; the same holds for the config and
    // state setters.
    if (d->things.contains(id))
        d->things[id].times = times;
}

void CloudStandIn::setThingConfig(const QString& id, const QByteArray& text)
{
    if (d->things.contains(id))
        d->things[id].config = text;
}

void CloudStandIn::setNewThingConfig(const QByteArray& text)
{
    d->newThingConfig = text;
}

QList<CloudStandIn::SegmentWrite> CloudStandIn::segmentWrites() const
{
    return d->writes;
}

void CloudStandIn::setWriteAnswerTime(const QString& tsModLatest)
{
    d->writeAnswerTime = tsModLatest;
}

void CloudStandIn::setPayloadLimit(int bytes)
{
    d->payloadLimit = bytes;
}

QList<CloudStandIn::TransactionReport> CloudStandIn::transactionReports() const
{
    return d->reports;
}

int CloudStandIn::pushConfigurationChange(const QString& thingId, const QString& status,
                                          const QString& transactionId, const QJsonValue& values)
{
    // A null transactionId leaves transaction_id out, and undefined values leave request_values
    // out. The change goes only to configurationChange subscriptions whose cloudid is this thing.
    QJsonObject change{{"request_status", status}};
    if (!transactionId.isNull())
        change.insert("transaction_id", transactionId);
    if (!values.isUndefined())
        change.insert("request_values", values);
    return d->push(QStringLiteral("subscription configurationChange"), QStringLiteral("cloudid"), thingId,
                   {{"data", QJsonObject{{"onConfigurationChange", change}}}});
}

int CloudStandIn::pushDeletion(const QString& thingId)
{
    if (!d->things.contains(thingId))
        return 0;
    // The thing is removed before the notice, which goes to deleteThing subscriptions of its
    // organisation. An unknown id sends nothing and returns 0.
    const QString org = d->things.take(thingId).org;
    d->thingOrder.removeAll(thingId);
    return d->push(QStringLiteral("subscription deleteThing"), QStringLiteral("xlcorg"), org,
                   {{"data", QJsonObject{{"onDeleteThing", QJsonObject{{"id", thingId}}}}}});
}

QStringList CloudStandIn::operationMismatches() const
{
    return d->mismatches;
}

void CloudStandIn::setThingState(const QString& thingId, const QString& state)
{
    if (d->things.contains(thingId))
        d->things[thingId].state = state;
}

int CloudStandIn::pushThingUpdate(const QString& thingId, const QString& state)
{
    if (!d->things.contains(thingId))
        return 0;
    CloudStandIn::Thing& thing = d->things[thingId];
    // Stores the new state as well, so OrgThingsQuery answers with it afterwards.
    thing.state = state;
    const QJsonObject update{{"id", thing.id}, {"state", state}};
    return d->push(QStringLiteral("subscription updateThing"), QStringLiteral("xlcorg"), thing.org,
                   {{"data", QJsonObject{{"onUpdateThing", update}}}});
}

// The browser's side of the sign-in: the maker's login service and what it sends the browser to.

bool CloudStandInPrivate::answerBrowser(const CloudStandIn::Request& request, Answer* answer)
{
    // The error and web application paths get a fixed HTML page; any other path except the login
    // path is left to answer().
    const QByteArray path = request.path;
    if (path == CloudStandIn::errorPath().toLatin1() || path == CloudStandIn::webAppPath().toLatin1()) {
        *answer = {200, "<html><body>Orvex</body></html>", false};
        return true;
    }
    if (path != CloudStandIn::loginPath().toLatin1())
        return false;
    // A signed-in user at once: back to the redirect URI with a new code and the state given.
    const QUrlQuery query(QUrl::fromEncoded(request.target));
    // redirect_uri is fully decoded and parsed in strict mode, so a malformed one fails the scheme
    // and host checks below.
    const QUrl redirect(query.queryItemValue(QStringLiteral("redirect_uri"), QUrl::FullyDecoded),
                        QUrl::StrictMode);
    // Needs GET, response_type "code", a non-empty client_id, a state item (possibly empty) and an
    // http redirect to a host UrlPolicy::isLoopbackHost accepts.
    if (request.method != "GET" ||
        query.queryItemValue(QStringLiteral("response_type")) != QLatin1String("code") ||
        query.queryItemValue(QStringLiteral("client_id")).isEmpty() ||
        !query.hasQueryItem(QStringLiteral("state")) || redirect.scheme() != QLatin1String("http") ||
        !UrlPolicy::isLoopbackHost(redirect.host())) {
        *answer = oauthError("invalid_request", "not a login request");
        return true;
    }
    // The redirect keeps its scheme, host, port and path but loses its query and fragment; a new
    // code and the given state are appended percent-encoded. Each visit issues a new code.
    const QByteArray callback =
        redirect.toEncoded(QUrl::RemoveQuery | QUrl::RemoveFragment) +
        "?code=" + QUrl::toPercentEncoding(q->issueCode()) + "&state=" +
        QUrl::toPercentEncoding(query.queryItemValue(QStringLiteral("state"), QUrl::FullyDecoded));
    *answer = {302, QByteArray(), false, callback};
    return true;
}

QString CloudStandIn::loginPath()
{
    return QStringLiteral("/login");
}

QString CloudStandIn::errorPath()
{
    return QStringLiteral("/error");
}

QString CloudStandIn::webAppPath()
{
    return QStringLiteral("/app");
}

QString CloudStandIn::loginUrl() const
{
    return d->url(Token, loginPath());
}

QString CloudStandIn::errorUrl() const
{
    return d->url(Token, errorPath());
}

QString CloudStandIn::webAppUrl() const
{
    return d->url(Token, webAppPath());
}

QList<QUrl> CloudStandIn::visits(const QString& path) const
{
    QList<QUrl> urls;
    for (const Request& request : qAsConst(d->requests)) {
        // Rebuilds each matching token-endpoint request as a full URL against the endpoint's base,
        // so its query items can be read.
        if (request.endpoint == Token && request.path == path.toLatin1())
            urls.append(QUrl(d->url(Token, QString())).resolved(QUrl::fromEncoded(request.target)));
    }
    return urls;
}
