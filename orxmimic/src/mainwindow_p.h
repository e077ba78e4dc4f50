/*
 * Private state of MainWindow: the generated form, the running flag read by retranslate and
 * toggleSimulation, the path loadAlarms reads, and slots that turn combo-box selections into the
 * window's signals.
 */
#pragma once

#include <memory>

#include <QObject>
#include <QString>

class MainWindow;

namespace Ui {
class MainWindow;
}

class MainWindowPrivate : public QObject
{
    Q_OBJECT
public:
    // Signature, importance and action of the next alarm outside factory-technician mode.
    static constexpr int defaultSignature = 0x31020011;
    static constexpr int defaultImportance = 3;
    static constexpr int defaultAction = 1;
    // Pixel width, measured with the application font, past which loadAlarms elides each entry.
    static constexpr int maxItemWidth = 500;

    explicit MainWindowPrivate(MainWindow* q);
    ~MainWindowPrivate() override;

    void loadAlarms();
    void toggleSimulation();
    void retranslate();

    std::unique_ptr<Ui::MainWindow> form;
    bool running = false;
    MainWindow* const q;
    QString alarmTable = QStringLiteral(":/alarmmapping");

public slots:
    void changeAlarmId();
    void changeAlarmImportance();
    void changeAlarmAction();
    void changeLanguage(const QString& language);
};
