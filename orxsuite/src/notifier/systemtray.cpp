/*
 * Builds the tray icon with its four-item menu and turns user actions into SystemTray signals.
 * Quit, Sign out and Quick Support each map to their own signal. Sign in, a click or double click
 * on the icon, and a click on a balloon all become openRequested. stateChanged() picks one tooltip
 * for all services, and updateDisplayedInfo() passes straight through to the icon.
 */
#include "systemtray.h"

#include <QAction>
#include <QMenu>

#include "notifiersystemtrayicon.h"
#include "systemtray_p.h"

SystemTrayPrivate::SystemTrayPrivate(SystemTray* tray)
    : QObject(tray)
    , icon(new NotifierSystemTrayIcon(this))
    , menu(new QMenu)
    , quitAction(new QAction(tr("Quit"), menu))
    , signOutAction(new QAction(tr("Sign out"), menu))
    , signInAction(new QAction(tr("Sign in"), menu))
    , quickSupportAction(new QAction(tr("Quick Support"), menu))
    , q(tray)
{
    // Quick Support stays disabled when the program name is empty.
    quickSupportAction->setEnabled(qstrlen(quickSupportFileName) > 0);
    menu->addAction(quitAction);
    menu->addAction(signOutAction);
    menu->addAction(signInAction);
    menu->addAction(quickSupportAction);
    icon->setContextMenu(menu);
    icon->showInTray();

    connect(icon, &QSystemTrayIcon::messageClicked, this, &SystemTrayPrivate::onMessageClicked);
    connect(icon, &QSystemTrayIcon::activated, this, &SystemTrayPrivate::activateTrayIcon);
}

// The menu has no QObject parent, so it is deleted here; its actions go with it as its children.
SystemTrayPrivate::~SystemTrayPrivate()
{
    delete menu;
}

void SystemTrayPrivate::updateState(const QMap<QString, SystemTray::State>& states)
{
    const QList<SystemTray::State> values = states.values();
    const auto any = [&values](SystemTray::State state) {
        return values.contains(state);
    };
    // Precedence: a service without authorization wins, then a disconnected cloud, then a
    // connected one. Example: {a: CloudConnected, b: CloudDisconnected} shows "Cloud
    // disconnected", and an empty map clears the tooltip. Only the first case resets the icon
    // image.
    if (any(SystemTray::State(0)) || any(SystemTray::NotAuthorized)) {
        icon->setToolTip(QStringLiteral("%1").arg(tr("Not Authorization")));
        icon->setState(QStringLiteral("none"));
    } else if (any(SystemTray::CloudDisconnected)) {
        icon->setToolTip(QStringLiteral("%1").arg(tr("Cloud disconnected")));
    } else if (any(SystemTray::CloudConnected)) {
        icon->setToolTip(QStringLiteral("%1").arg(tr("Cloud connected")));
    } else {
        icon->setToolTip(QString());
    }
}

void SystemTrayPrivate::activateTrayIcon(QSystemTrayIcon::ActivationReason reason)
{
    // A context-menu or middle click opens nothing.
    if (reason == QSystemTrayIcon::DoubleClick || reason == QSystemTrayIcon::Trigger)
        onMessageClicked();
}

void SystemTrayPrivate::onMessageClicked()
{
    emit q->openRequested();
}

SystemTray::SystemTray(QObject* parent)
    : QObject(parent)
    , d(std::make_unique<SystemTrayPrivate>(this))
{
    connect(d->quitAction, &QAction::triggered, this, &SystemTray::quitRequested);
    connect(d->signOutAction, &QAction::triggered, this, &SystemTray::signOutRequested);
    connect(d->signInAction, &QAction::triggered, this, &SystemTray::openRequested);
    connect(d->quickSupportAction, &QAction::triggered, this, &SystemTray::quickSupportRequested);
}

SystemTray::~SystemTray() = default;

QAction* SystemTray::signOutAction() const
{
    return d->signOutAction;
}

void SystemTray::stateChanged(const QMap<QString, SystemTray::State>& state)
{
    d->updateState(state);
}

void SystemTray::updateDisplayedInfo(const QString& state, const QString& message)
{
    d->icon->updateDisplayedInfo(state, message);
}
