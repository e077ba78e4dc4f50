/*
 * Private half of SystemTray: the icon and menu it owns, the menu actions that the public object
 * connects to its signals, and the slots that map icon and balloon clicks to openRequested.
 */
#pragma once

#include <QMap>
#include <QObject>
#include <QString>
#include <QSystemTrayIcon>

#include "systemtray.h"

class NotifierSystemTrayIcon;
class QAction;
class QMenu;

class SystemTrayPrivate : public QObject
{
    Q_OBJECT
public:
    explicit SystemTrayPrivate(SystemTray* tray);
    ~SystemTrayPrivate() override;

    void updateState(const QMap<QString, SystemTray::State>& states);

    // The remote-support program that Quick Support starts.
    static constexpr char quickSupportFileName[] = "Velhelp_gb.exe";

    NotifierSystemTrayIcon* const icon;
    QMenu* const menu;
    // The actions are children of menu and are deleted with it; SystemTray reads them to connect
    // its signals.
    QAction* const quitAction;
    QAction* const signOutAction;
    QAction* const signInAction;
    QAction* const quickSupportAction;
    SystemTray* const q;

public slots:
    void activateTrayIcon(QSystemTrayIcon::ActivationReason reason);
    void onMessageClicked();
};
