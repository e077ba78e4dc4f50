#pragma once

#include <functional>
#include <memory>

#include <QString>
#include <QSystemTrayIcon>

class NotifierSystemTrayIconPrivate;

// The notifier's tray icon: an image per status word and a balloon per status message. Where the
// desktop has no tray host the icon waits for one and balloons go to the log meanwhile.
class NotifierSystemTrayIcon : public QSystemTrayIcon
{
    Q_OBJECT
public:
    using AvailabilityCheck = std::function<bool()>;

    // Time between two looks for a tray host while there is none.
    static constexpr int trayHostCheckIntervalMs = 30000;

    explicit NotifierSystemTrayIcon(QObject* parent = nullptr);
    ~NotifierSystemTrayIcon() override;

    // The image of a status word ("none", "gray", "yellow", "red"; any other word the default).
    void setState(const QString& state);
    // Sets the image and, for any word but "none", the tooltip and a balloon titled by its kind;
    // no balloon for the word of the last one.
    void updateDisplayedInfo(const QString& state, const QString& message);
    // Makes the icon visible now, or once a look for a tray host finds one.
    void showInTray();
    bool isShownInTray() const;

    // Replaces the look for a tray host (tests); an empty check restores the system's.
    static void setAvailabilityCheck(AvailabilityCheck check);

signals:
    // A balloon was handed to the tray.
    void balloonShown(const QString& title, const QString& message, QSystemTrayIcon::MessageIcon icon);

public slots:
    // Shows the icon when a tray host is there now.
    void checkTrayHost();

private:
    std::unique_ptr<NotifierSystemTrayIconPrivate> const d;
};

Q_DECLARE_METATYPE(QSystemTrayIcon::MessageIcon)
