#pragma once

#include <memory>

#include <QByteArray>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariantMap>

class CloudStandInPrivate;

// The maker's cloud for tests and the demo, on 127.0.0.1 only: the OAuth 2 token endpoint (with the
// connectivity probe), the REST lookup of the GraphQL endpoints and GraphQL over HTTP, each on a
// port of its own. It records every request and can refuse connections, reset them, never answer
// or answer late, per endpoint.
class CloudStandIn : public QObject
{
    Q_OBJECT
public:
    enum Endpoint
    {
        Token,    // POST grants, GET probe
        Rest,     // GET lookup of the GraphQL endpoints
        GraphQL,  // POST queries and mutations
        Realtime, // the realtime websocket
        EndpointCount
    };
    Q_ENUM(Endpoint)

    enum class Fault
    {
        None,
        Refuse,    // connections are refused until the fault is cleared
        Reset,     // the connection is reset once the request arrived
        BlackHole, // the request is not answered; an HTTP one is held until releaseHeld()
        Delay      // the request is handled and answered after the delay
    };

    // What a refresh-token grant does with the refresh token.
    enum class Rotation
    {
        Same,         // the same token back
        NewKeepOld,   // a new one; the old one stays valid
        NewRefuseOld, // a new one; the old one is refused from now on
        None          // no refresh token in the reply
    };

    enum class TokenReply
    {
        Normal,
        WithoutAccessToken, // 200 with an object that holds no token
        EmptyBody           // 200 with no body
    };

    enum class Lookup
    {
        Normal,
        ServerError,    // 500
        WithoutRealtime // 200 without "realtime"
    };

    struct Request
    {
        Endpoint endpoint = Token;
        QByteArray method;
        QByteArray target; // the request target as sent
        QByteArray path;
        QList<QPair<QByteArray, QByteArray>> headers; // as sent, in order
        QByteArray body;
        qint64 time = 0; // ms since the epoch, when it arrived

        QByteArray header(const QByteArray& name) const; // any case; empty when absent
        bool hasHeader(const QByteArray& name) const;
        // The fields of a form body in order, decoded ("+" as a blank).
        QList<QPair<QString, QString>> form() const;
    };

    struct Ports
    {
        quint16 token = 0;
        quint16 rest = 0;
        quint16 graphql = 0;
        quint16 realtime = 0;
    };

    explicit CloudStandIn(QObject* parent = nullptr);
    ~CloudStandIn() override;

    // Listens on the given ports of 127.0.0.1 (0: any free port).
    bool start();
    bool start(const Ports& ports);
    quint16 port(Endpoint endpoint) const;

    static QString tokenPath();    // "/login/authorize"
    static QString lookupPath();   // "/v2/appsync-url"
    static QString graphqlPath();  // "/graphql"
    static QString realtimePath(); // "/graphql/realtime"

    QString tokenUrl() const;    // http://127.0.0.1:<token>/login/authorize
    QString restUrl() const;     // http://127.0.0.1:<rest>/v2
    QString lookupUrl() const;   // restUrl() + "/appsync-url"
    QString graphqlUrl() const;  // what the lookup answers as "url"
    QString realtimeUrl() const; // what the lookup answers as "realtime"
    // What the lookup answers (a TLS front's URLs, for instance); empty restores the own ones.
    void setLookupUrls(const QString& graphqlUrl, const QString& realtimeUrl);

    // count: how many requests get the fault before it clears (-1: until changed). A refusal
    // lasts until the fault is set to None.
    void setFault(Endpoint endpoint, Fault fault, int count = -1, int delayMs = 0);

    QList<Request> requests() const;
    QList<Request> requests(Endpoint endpoint) const;
    int requestCount(Endpoint endpoint) const;
    void clearRequests();

    QString apiKey() const;
    void setApiKey(const QString& apiKey);
    // The client id a grant must carry (empty: any non-empty one).
    void setClientId(const QString& clientId);
    void setTokenLifetime(int seconds);
    void setRotation(Rotation rotation);
    // The "rorg" claim of the access tokens of later grants.
    void setRorg(const QString& rorg);
    void setTokenReply(TokenReply reply, int count = -1);
    // Grants are answered 400 with an OAuth error object while set.
    void setRefuseGrants(bool refuse);
    void setProbeEmptyBody(bool empty);
    void setLookup(Lookup lookup);

    // A one-use authorization code for the authorization-code grant.
    QString issueCode();
    // Valid tokens as a grant hands them out.
    QPair<QString, QString> issueTokens();
    void revokeRefreshToken(const QString& refreshToken);
    void expireAccessTokens();
    bool isAccessTokenValid(const QString& accessToken) const;
    bool isRefreshTokenValid(const QString& refreshToken) const;
    QString rorgOf(const QString& accessToken) const;
    // Every token and code handed out, and the API key: none of them may reach a log.
    QStringList secrets() const;

    // The answer to a GraphQL operation, found by its keyword and name ("mutation register"), for
    // the next count requests of it (-1: until changed); then the operation is served again.
    void setGraphqlAnswer(const QString& operation, int status, const QByteArray& body, int count = -1);
    // A fault for the requests of one GraphQL operation, when its endpoint has none: Reset, Delay,
    // or BlackHole, which holds the requests until releaseHeld(). count as for setFault().
    void setOperationFault(const QString& operation, Fault fault, int count = -1, int delayMs = 0);
    // Handles the held requests, oldest first (count -1: all); returns how many.
    int releaseHeld(int count = -1);
    // "query OrgThingsQuery" for "query OrgThingsQuery { ... }"; "query" for an anonymous one.
    static QString operationKey(const QString& query);

    // The realtime websocket ("graphql-ws"). Its handshake is recorded as a request of the Realtime
    // endpoint and takes the endpoint's faults.
    struct Frame
    {
        bool fromClient = true;
        quint8 opcode = 1;
        QByteArray payload;
        int wireSize = 0;
        qint64 time = 0;
    };
    struct Subscription
    {
        QString id;
        QString operation; // operationKey() of its query
        QJsonObject variables;
    };
    // Refuse the upgrade with 401 while set.
    void setRefuseUpgrade(bool refuse);
    // "connectionTimeoutMs" of the acknowledgement; negative: none.
    void setConnectionTimeoutMs(int milliseconds);
    // Period of "ka" messages; 0 stops them.
    void setKeepAliveInterval(int milliseconds);
    // The next count starts of the operation are answered with an "error" message.
    void setStartErrors(const QString& operation, int count);
    // "start_ack" at once (default), or only on sendStartAcks().
    void setAutoStartAck(bool automatic);
    void sendStartAcks();
    // A "data" message with the payload to every started subscription of the operation.
    int pushData(const QString& operation, const QJsonObject& payload);
    // A "data" message for a subscription id, whatever its state.
    void pushDataTo(const QString& id, const QJsonObject& payload);
    void sendRealtimeError(const QJsonArray& errors);
    void sendComplete(const QString& operation);
    void closeRealtime(quint16 code);
    void resetRealtime();
    int realtimeConnectionCount() const;
    QList<Frame> realtimeFrames() const;
    // The text messages of one direction, parsed.
    QList<QJsonObject> realtimeMessages(bool fromClient) const;
    QList<Subscription> realtimeSubscriptions() const;

    // The cloud's side of the device sync. Things live per organisation (the "rorg" of the
    // caller's token). The register mutation, meta, getConfig, the segment writes and
    // transactionUpdate are served from them; a canned answer (setGraphqlAnswer) of the same
    // operation wins. Every operation text is compared with the stand-in's own copy
    // (CloudOperations) and every difference is kept in operationMismatches().
    struct Thing
    {
        QString id;
        QString org;
        QString serialnum;
        QString model;
        QString name;
        // The modification times the register mutation answers, as they are; a key left out is
        // not answered. A new thing has all six ("ts_settings_mod", ...) at its creation time.
        QVariantMap times;
        // The configuration meta and getConfig answer, as a text ("{}" for a new thing).
        QByteArray config;
        // The last "meta" variable received, as sent.
        QByteArray meta;
        // Per segment ("settings", ..., "messages"), the last item written under each name
        // (message items under their "id").
        QMap<QString, QMap<QString, QJsonObject>> segments;
        // The state word the organisation's thing list answers ("green", ...); empty: null.
        QString state;
    };
    struct SegmentWrite
    {
        QString thingId;
        QString segment;  // "settings", ..., "messages"
        QString mutation; // "addSettings", ...
        QJsonArray items;
        QString tsModLatest; // as sent
        int status = 200;    // as answered
    };
    struct TransactionReport
    {
        QString thingId;
        QString transactionId;
        QString state;
        QString tsmod;
        QJsonArray requestValues;
    };

    // The thing of (serial number, model) in the organisation, made as a registration makes it.
    QString addThing(const QString& org, const QString& serialnum, const QString& model,
                     const QString& name = QString());
    QStringList thingIds() const;
    // An empty id for an unknown thing.
    Thing thing(const QString& id) const;
    void setThingTimes(const QString& id, const QVariantMap& times);
    void setThingConfig(const QString& id, const QByteArray& text);
    // The configuration text of things made from now on ("{}" by default).
    void setNewThingConfig(const QByteArray& text);
    // Every segment write received, in order.
    QList<SegmentWrite> segmentWrites() const;
    // The "ts_mod_latest" that writes are answered with; empty (the default): the one sent.
    void setWriteAnswerTime(const QString& tsModLatest);
    // Segment writes whose request body is larger are answered 413 (negative: no limit).
    void setPayloadLimit(int bytes);
    QList<TransactionReport> transactionReports() const;
    // A configuration-change request to the subscriptions that name the thing; a null
    // transactionId or an undefined values leave the key out. Returns how many got it.
    int pushConfigurationChange(const QString& thingId, const QString& status, const QString& transactionId,
                                const QJsonValue& values);
    // Removes the thing and tells the deletion subscriptions of its organisation.
    int pushDeletion(const QString& thingId);
    // "<operation key>: <what differs>" per operation text or variable that is not as expected,
    // and per operation the stand-in does not know (a subscription, or a query without a canned
    // answer).
    QStringList operationMismatches() const;

    // The notifier's side: "query OrgThingsQuery" answers the things of the caller's organisation
    // with their state words; an update sets a thing's word and tells the "subscription
    // updateThing" subscriptions of its organisation (returns how many got it).
    void setThingState(const QString& thingId, const QString& state);
    int pushThingUpdate(const QString& thingId, const QString& state);

    // The browser's side of the sign-in, on the token endpoint's port: the maker's login service
    // ("/login" answers 302 to the redirect URI it is given, with a new one-use code and the state
    // it is given), its error page and the web application (both answer 200).
    static QString loginPath();  // "/login"
    static QString errorPath();  // "/error"
    static QString webAppPath(); // "/app"
    QString loginUrl() const;
    QString errorUrl() const;
    QString webAppUrl() const;
    // The URLs the browser visited at one of these paths, in order.
    QList<QUrl> visits(const QString& path) const;

signals:
    // Every GraphQL operation received: over HTTP and the subscriptions' starts.
    void operationReceived(const QString& operation, const QJsonObject& variables);
    void requestReceived(CloudStandIn::Endpoint endpoint);
    void realtimeMessage(const QJsonObject& message);

private:
    std::unique_ptr<CloudStandInPrivate> const d;
    friend class CloudStandInPrivate;
};
