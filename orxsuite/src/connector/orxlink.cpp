#include "orxlink.h"
#include "orxlink_p.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QThread>
#include <QUrlQuery>

#include "http/qhttprequest.h"
#include "http/qhttpresponse.h"
#include "platform/platform.h"

Q_LOGGING_CATEGORY(lcOrxlink, "orxlink")

namespace {
const int defaultCollectTimeoutMs = 540000;
const int httpPort = 25565;
} // namespace

OrxlinkPrivate::OrxlinkPrivate(Orxlink* q)
    : HttpServerApplicationPrivate(q)
    , collectTimeout(collectTimeoutFromEnvironment())
    , deepLinkBase(QStringLiteral("orx://orvex.local"))
    , cloudStateUrl(QStringLiteral("%1/cloud/state").arg(deepLinkBase))
    , requestTokenUrl(QStringLiteral("%1/cloud/request_token").arg(deepLinkBase))
    , notifierServerName(QStringLiteral("Orxbell"))
{}

int OrxlinkPrivate::collectTimeoutFromEnvironment()
{
    bool ok = false;
    const int value = qEnvironmentVariable("ORXCOLLECTTIMEOUT").toInt(&ok);
    return ok ? value : defaultCollectTimeoutMs;
}

void OrxlinkPrivate::init()
{
    qCDebug(lcOrxlink) << Q_FUNC_INFO << " initializing ... ";
    QThread::currentThread()->setObjectName(QStringLiteral("MainThread"));
}

void OrxlinkPrivate::deinit()
{
    qCDebug(lcOrxlink) << Q_FUNC_INFO << " deinitializing ... ";
    Q_Q(Orxlink);
    q->HttpServerApplication::stop();
}

void OrxlinkPrivate::handleHttpRequest(QHttpRequest* request, QHttpResponse* response)
{
    response->addHeader("Cache-Control", "no-cache");
    const QUrlQuery query(request->url());
    qCDebug(lcOrxlink) << " receive http response " << request->url();

    if (query.hasQueryItem(QStringLiteral("loglevel"))) {
        const QString rules = query.queryItemValue(QStringLiteral("loglevel"));
        qCWarning(lcOrxlink) << "Requested loglevel:" << rules;
        QLoggingCategory::setFilterRules(rules);
        response->setStatusCode(200);
        response->end();
        return;
    }
    // "cloudid" needs the device registry, which this connector does not run yet.
    response->setStatusCode(404);
    response->end();
}

Orxlink::Orxlink(int& argc, char** argv)
    : HttpServerApplication(*new OrxlinkPrivate(this), new QCoreApplication(argc, argv),
                            QStringLiteral("Orxlink"), httpPort, nullptr)
    , m_core(static_cast<QCoreApplication*>(coreApplication()))
{
    setVersion(QStringLiteral("0.0.0.2320"));
    Q_D(Orxlink);
    setRequestHandler(
        [d](QHttpRequest* request, QHttpResponse* response) { d->handleHttpRequest(request, response); });
}

Orxlink::~Orxlink()
{
    stop();
}

void Orxlink::start()
{
    HttpServerApplication::start();
    Q_D(Orxlink);
    // Every Modbus device holds a socket and its stores hold files.
    quint64 soft = 0;
    quint64 raised = 0;
    if (Platform::raiseOpenFileLimit(&soft, &raised))
        qCInfo(lcOrxlink).noquote() << QStringLiteral(
                                           "open file limit: soft limit %1 raised to the hard limit %2")
                                           .arg(soft)
                                           .arg(raised);
    else
        qCWarning(lcOrxlink).noquote()
            << QStringLiteral("open file limit: soft limit %1 cannot be raised to the hard limit").arg(soft);
    d->init();
    connect(this, &OrxApplication::aboutToQuit, d, &OrxlinkPrivate::deinit);
}

void Orxlink::stop()
{
    HttpServerApplication::stop();
    QCoreApplication::quit();
}
