#pragma once

#include <memory>

#include <QMap>
#include <QObject>
#include <QString>

class QAction;
class SystemTrayPrivate;

// The notifier's user interface: one tray icon with its menu, tooltip and balloons. Menu choices and
// clicks on the icon become request signals.
class SystemTray : public QObject
{
    Q_OBJECT
public:
    // A service's cloud state; 0 is never produced and shows like NotAuthorized.
    enum State
    {
        NotAuthorized = 1,
        CloudDisconnected = 2,
        CloudConnected = 3
    };
    Q_ENUM(State)

    explicit SystemTray(QObject* parent = nullptr);
    ~SystemTray() override;

    QAction* signOutAction() const;

signals:
    void signOutRequested();
    void quitRequested();
    void openRequested();
    void quickSupportRequested();

public slots:
    // Sets the tooltip from the services' states, keyed by service name.
    void stateChanged(const QMap<QString, SystemTray::State>& state);
    // Shows a cloud status word as the icon's image, with message in a balloon.
    void updateDisplayedInfo(const QString& state, const QString& message);

private:
    std::unique_ptr<SystemTrayPrivate> const d;
    friend class SystemTrayPrivate;
};
