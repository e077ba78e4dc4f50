/*
 * Drives a tray icon whose image follows a status word and which turns each new status message
 * into a balloon. checkTrayHost asks for a tray host, either the system's or the check set by
 * setAvailabilityCheck, and makes the icon visible once one is found. showInTray calls
 * checkTrayHost once. When that finds no host, it logs one warning and starts a timer that keeps
 * calling checkTrayHost until a host appears. Until the icon is shown, updateDisplayedInfo writes
 * its messages to the log instead. The word of the last balloon is kept, so the same word again
 * changes the image and tooltip but shows no second balloon.
 */
#include "notifiersystemtrayicon.h"

#include <QHash>
#include <QIcon>
#include <QTimer>

#include "i18n/translatetext.h"
#include "notifierlogging.h"

namespace {
// A function-local static, built on first use; one check is shared by every icon in the process.
NotifierSystemTrayIcon::AvailabilityCheck& availabilityCheck()
{
    static NotifierSystemTrayIcon::AvailabilityCheck check;
    return check;
}

bool trayHostAvailable()
{
    const auto& check = availabilityCheck();
    // An empty std::function tests false, so with no replacement set the system's own test
    // answers.
    return check ? check() : QSystemTrayIcon::isSystemTrayAvailable();
}

QString imageOf(const QString& state)
{
    static const QHash<QString, QString> images{
        {QStringLiteral("none"), QStringLiteral(":/NotifierIconDefault")},
        {QStringLiteral("gray"), QStringLiteral(":/NotifierIconDisconnect")},
        {QStringLiteral("yellow"), QStringLiteral(":/NotifierIconWarn")},
        {QStringLiteral("red"), QStringLiteral(":/NotifierIconError")},
    };
    // A word outside the table, such as "green", gets the default image rather than no image.
    return images.value(state, QStringLiteral(":/NotifierIconDefault"));
}

// Balloon titles; the translation files hold the visible texts.
const char* const errorEvent = QT_TRANSLATE_NOOP("tray icon", "ERROREVENT");
const char* const warningEvent = QT_TRANSLATE_NOOP("tray icon", "WARNINGEVENT");
const char* const infoEvent = QT_TRANSLATE_NOOP("tray icon", "INFOEVENT");
// Ten seconds, passed to showMessage as a hint; how long a balloon really stays is up to the tray.
constexpr int balloonTimeoutMs = 10000;
} // namespace

// The images live in this static library: register them before the first icon needs them.
static void initResources()
{
    // Q_INIT_RESOURCE cannot be used inside a namespace, so this function stays outside the
    // anonymous one. The metatype lets MessageIcon travel through queued signals such as
    // balloonShown.
    Q_INIT_RESOURCE(orxbell);
    qRegisterMetaType<QSystemTrayIcon::MessageIcon>();
}

class NotifierSystemTrayIconPrivate
{
public:
    // The timer is a QObject child of the icon, so Qt deletes it with the icon; the const pointer
    // is never reseated.
    explicit NotifierSystemTrayIconPrivate(NotifierSystemTrayIcon* icon)
        : hostCheck(new QTimer(icon))
    {}

    QTimer* const hostCheck;
    // Set once the icon is visible; after that checkTrayHost does nothing.
    bool shown = false;
    // Set once the no-tray warning is logged, so that warning is written at most once.
    bool warned = false;
    // The word of the last balloon: the websocket reconnects around every token refresh, and the
    // same word again would repeat the same balloon.
    QString balloonWord;
};

NotifierSystemTrayIcon::NotifierSystemTrayIcon(QObject* parent)
    : QSystemTrayIcon(parent)
    , d(std::make_unique<NotifierSystemTrayIconPrivate>(this))
{
    // A function-local static set by a comma expression runs initResources exactly once per
    // process, thread-safely, however many icons are built.
    static const bool resourcesRegistered = (initResources(), true);
    Q_UNUSED(resourcesRegistered)
    d->hostCheck->setObjectName(QStringLiteral("trayHostCheck"));
    d->hostCheck->setInterval(trayHostCheckIntervalMs);
    connect(d->hostCheck, &QTimer::timeout, this, &NotifierSystemTrayIcon::checkTrayHost);
    // Starts with the default image; the icon stays hidden until a host is found.
    setState(QStringLiteral("none"));
}

NotifierSystemTrayIcon::~NotifierSystemTrayIcon() = default;

void NotifierSystemTrayIcon::setState(const QString& state)
{
    setIcon(QIcon(imageOf(state)));
}

void NotifierSystemTrayIcon::updateDisplayedInfo(const QString& state, const QString& message)
{
    setState(state);
    // "none" only sets the image and leaves the remembered word as it was. So red, none, red shows
    // one balloon: the second red still matches the stored word.
    if (state == QLatin1String("none"))
        return;

    // Any word but "red" or "yellow", "gray" included, gets the info title and the Information
    // kind.
    const char* source = infoEvent;
    MessageIcon kind = Information;
    if (state == QLatin1String("red")) {
        source = errorEvent;
        kind = Critical;
    } else if (state == QLatin1String("yellow")) {
        source = warningEvent;
        kind = Warning;
    }
    // The context and source text match the QT_TRANSLATE_NOOP marks above, which is how the
    // translation files find them.
    const QString title = translateText(QStringLiteral("tray icon"), QString::fromUtf8(source), {}, -1);
    setToolTip(title);
    // Only the word is compared, not the message: a second "yellow" with new text updates the
    // tooltip and shows nothing.
    if (state == d->balloonWord)
        return;
    // Stored before the shown check, so a word logged while the icon is hidden also counts as the
    // last balloon.
    d->balloonWord = state;
    if (!d->shown) {
        qCInfo(lcNotifier).noquote() << title + QStringLiteral(": ") + message;
        return;
    }
    showMessage(title, message, kind, balloonTimeoutMs);
    emit balloonShown(title, message, kind);
}

void NotifierSystemTrayIcon::showInTray()
{
    // When a host is already there, this shows the icon at once and the return below is taken.
    checkTrayHost();
    if (d->shown || d->warned)
        return;
    d->warned = true;
    qCWarning(lcNotifier).noquote()
        << "No system tray is available: the notifier runs without its icon and shows its messages in the "
           "log."
           " Starting the notifier again opens the sign-in page. The icon appears when a tray starts later;"
           " a tray of the notification-item kind is found only after the notifier is restarted.";
    // Calls checkTrayHost every trayHostCheckIntervalMs (30 s) until it finds a host and stops the
    // timer.
    d->hostCheck->start();
}

bool NotifierSystemTrayIcon::isShownInTray() const
{
    return d->shown;
}

void NotifierSystemTrayIcon::setAvailabilityCheck(AvailabilityCheck check)
{
    // Process-wide: it also changes the check used by icons whose timer is already running.
    availabilityCheck() = std::move(check);
}

void NotifierSystemTrayIcon::checkTrayHost()
{
    // Once shown, a late timer tick or a second showInTray returns here.
    if (d->shown || !trayHostAvailable())
        return;
    d->hostCheck->stop();
    d->shown = true;
    if (d->warned)
        qCInfo(lcNotifier) << "A system tray is available now: showing the notifier's icon.";
    setVisible(true);
}
