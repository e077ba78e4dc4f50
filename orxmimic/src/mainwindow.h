#pragma once

#include <memory>

#include <QString>
#include <QUrl>
#include <QWidget>

class MainWindowPrivate;

// The simulator's window: serial number, pressure simulation, and raising and clearing the
// motor alarm; in factory-technician mode also the alarm's signature, importance and action.
class MainWindow : public QWidget
{
    Q_OBJECT
public:
    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

    void setFactoryTechnicianMode(bool on);
    void setSerialNumber(const QString& serial);

    // Seam for tests: the alarm table read in place of the built-in one.
    void setAlarmTable(const QString& path);

signals:
    void alarmIdChanged(int signature);
    void alarmImportanceChanged(int alarmImportance);
    void alarmActionChanged(int alarmAction);
    void startRequested();
    void stopRequested();
    void injectAlarmRequested();
    void removeAlarmRequested();

public slots:
    void onUrlReceived(const QUrl& url);

protected:
    void changeEvent(QEvent* event) override;

private:
    std::unique_ptr<MainWindowPrivate> const d;
};
