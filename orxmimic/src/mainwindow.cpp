/*
 * Builds the simulator window from the generated form and turns its buttons, combo boxes and
 * incoming URLs into MainWindow signals. MainWindowPrivate owns the form and the running flag,
 * which the start/stop button flips while emitting startRequested or stopRequested. A URL with
 * access_level/4 shows the three alarm combo boxes and fills them from a JSON alarm table through
 * loadAlarms; any other level hides them and emits the fixed default alarm values. A language
 * change re-labels the buttons and refills the alarm lists.
 */
#include "mainwindow.h"
#include "mainwindow_p.h"

#include <QApplication>
#include <QEvent>
#include <QFile>
#include <QFontMetrics>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QMap>

#include "helpers/mimiclogging.h"
#include "i18n/languagemanager.h"
#include "ui_mainwindow.h"

namespace {
// Context for button and combo-box labels; alarm texts are looked up under alarmContext, keyed by
// their hex signature.
const QString guiContext = QStringLiteral("GUI");
const QString alarmContext = QStringLiteral("Alarm Service");
} // namespace

// The built-in alarm table sits in the static library: it has to be registered by hand.
static void registerAlarmTable()
{
    // Q_INIT_RESOURCE may not be used inside a namespace, so it sits in this file-scope function
    // rather than the anonymous namespace above.
    Q_INIT_RESOURCE(orxmimic);
}

MainWindowPrivate::MainWindowPrivate(MainWindow* q)
    : QObject(q)
    , form(new Ui::MainWindow)
    , q(q)
{
    registerAlarmTable();
    form->setupUi(q);
    // The form's widgets exist only after setupUi, so the connections and retranslate follow it.
    connect(form->startStopSimulationButton, &QPushButton::clicked, this,
            &MainWindowPrivate::toggleSimulation);
    retranslate();
    connect(form->raiseAlarmButton, &QPushButton::clicked, q, &MainWindow::injectAlarmRequested);
    connect(form->removeAlarmButton, &QPushButton::clicked, q, &MainWindow::removeAlarmRequested);
    form->alarmList->hide();
    form->alarmImportance->hide();
    form->alarmAction->hide();
}

MainWindowPrivate::~MainWindowPrivate() = default;

void MainWindowPrivate::retranslate()
{
    // The label depends on running, so a retranslate during a simulation keeps the stop label.
    form->startStopSimulationButton->setText(translateText(
        guiContext, running ? QStringLiteral("Simulation beenden") : QStringLiteral("Simulation starten")));
    form->raiseAlarmButton->setText(translateText(guiContext, QStringLiteral("Alarm auslösen")));
    form->removeAlarmButton->setText(translateText(guiContext, QStringLiteral("Alarm beenden")));
}

void MainWindowPrivate::toggleSimulation()
{
    // Label and signal follow the state before the flip: while stopped, a click emits
    // startRequested and relabels the button for stopping; running is toggled last.
    if (!running) {
        form->startStopSimulationButton->setText(
            translateText(guiContext, QStringLiteral("Simulation beenden")));
        emit q->startRequested();
    } else {
        form->startStopSimulationButton->setText(
            translateText(guiContext, QStringLiteral("Simulation starten")));
        emit q->stopRequested();
    }
    running = !running;
}

void MainWindowPrivate::loadAlarms()
{
    // alarmTable may point at a file other than the resource; an unreadable or malformed file
    // leaves the combo boxes as they were.
    QFile file(alarmTable);
    if (!file.open(QIODevice::ReadOnly)) {
        qCCritical(lcGui) << "Unable to open event list from resources";
        return;
    }
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
    if (error.error != QJsonParseError::NoError) {
        qCCritical(lcGui) << "Failed parsing event list from resources:" << int(error.error);
        return;
    }

    const QFontMetrics metrics(QApplication::font());
    QMap<QString, QString> items;
    const QJsonArray entries = document.array();
    for (const QJsonValue& value : entries) {
        const QJsonObject entry = value.toObject();
        const QString signature = entry.value(QStringLiteral("signature")).toString();
        bool ok = false;
        // The signature must parse as a hexadecimal unsigned number; a missing field gives an
        // empty string, which fails here and is skipped with a log line.
        signature.toUInt(&ok, 16);
        if (!ok) {
            qCCritical(lcGui).noquote() << "Cannot parse event signature" << signature;
            continue;
        }
        // A translation equal to the signature itself counts as missing, and the table's message
        // is shown instead.
        QString text = translateText(alarmContext, signature);
        if (text == signature)
            text = entry.value(QStringLiteral("message")).toString();
        // Keyed by the signature string, so a repeated signature keeps only its last entry and the
        // list comes out sorted by signature text; a label such as "ABC: text" is cut with an
        // ellipsis past maxItemWidth pixels.
        items.insert(signature, metrics.elidedText(QStringLiteral("%1: %2").arg(signature, text),
                                                   Qt::ElideRight, maxItemWidth));
    }

    form->alarmList->clear();
    for (auto it = items.cbegin(); it != items.cend(); ++it)
        form->alarmList->addItem(it.value(), it.key());

    form->alarmImportance->clear();
    // Each label is the item text and its number the item data, which changeAlarmImportance emits.
    const QList<QPair<QString, int>> importances{{QStringLiteral("OK"), 0},
                                                 {QStringLiteral("ERR"), 3},
                                                 {QStringLiteral("WARN"), 4},
                                                 {QStringLiteral("NOTICE"), 5},
                                                 {QStringLiteral("INFO"), 6}};
    for (const auto& importance : importances)
        form->alarmImportance->addItem(importance.first, importance.second);

    form->alarmAction->clear();
    form->alarmAction->addItem(translateText(guiContext, QStringLiteral("Bestätigung")), 1);
    form->alarmAction->addItem(translateText(guiContext, QStringLiteral("Keine Bestätigung")), 0);
    form->alarmAction->addItem(translateText(guiContext, QStringLiteral("In Liste anzeigen")), 0x10);
}

void MainWindowPrivate::changeAlarmId()
{
    // The signature comes from the selected item's data; index -1, as right after clear(), gives
    // an empty string that fails to parse, so nothing is emitted.
    const QString signature = form->alarmList->currentData().toString();
    bool ok = false;
    const uint value = signature.toUInt(&ok, 16);
    if (!ok) {
        qCCritical(lcGui).noquote() << "Cannot parse event signature" << signature;
        return;
    }
    // The 32 bits unchanged: signatures above 0x7FFFFFFF arrive negative.
    emit q->alarmIdChanged(int(value));
}

void MainWindowPrivate::changeAlarmImportance()
{
    emit q->alarmImportanceChanged(form->alarmImportance->currentData().toInt());
}

void MainWindowPrivate::changeAlarmAction()
{
    emit q->alarmActionChanged(form->alarmAction->currentData().toInt());
}

void MainWindowPrivate::changeLanguage(const QString& language)
{
    LanguageManager* manager = LanguageManager::instance();
    // An empty name, a missing LanguageManager or the already active language ends here, so
    // setLanguage runs only for an actual change.
    if (language.isEmpty() || !manager || language == manager->currentLanguage())
        return;
    qCInfo(lcCore).noquote() << "Changing Language to" << language;
    manager->setLanguage(language);
}

MainWindow::MainWindow(QWidget* parent)
    : QWidget(parent)
    , d(new MainWindowPrivate(this))
{
    // Built from QCoreApplication's names, which are empty parts of the title unless set before
    // this runs.
    setWindowTitle(QStringLiteral("%1 - %2").arg(QCoreApplication::applicationName(),
                                                 QCoreApplication::organizationName()));
}

MainWindow::~MainWindow() = default;

void MainWindow::setFactoryTechnicianMode(bool on)
{
    // UniqueConnection keeps repeated calls from stacking connections. They are made before
    // loadAlarms refills the boxes, so the filling itself already emits the first selections.
    const auto unique = Qt::UniqueConnection;
    const auto changed = QOverload<int>::of(&QComboBox::currentIndexChanged);
    connect(d->form->alarmList, changed, d.get(), &MainWindowPrivate::changeAlarmId, unique);
    connect(d->form->alarmImportance, changed, d.get(), &MainWindowPrivate::changeAlarmImportance, unique);
    connect(d->form->alarmAction, changed, d.get(), &MainWindowPrivate::changeAlarmAction, unique);
    d->form->alarmList->setVisible(on);
    d->form->alarmImportance->setVisible(on);
    d->form->alarmAction->setVisible(on);
    if (on) {
        d->loadAlarms();
        return;
    }
    // Leaving the mode sends the fixed defaults, so listeners drop any choice made in the combo
    // boxes.
    emit alarmIdChanged(MainWindowPrivate::defaultSignature);
    emit alarmImportanceChanged(MainWindowPrivate::defaultImportance);
    emit alarmActionChanged(MainWindowPrivate::defaultAction);
}

void MainWindow::setSerialNumber(const QString& serial)
{
    d->form->snLabel->setText(QStringLiteral("Sn: %1").arg(serial));
}

void MainWindow::setAlarmTable(const QString& path)
{
    d->alarmTable = path;
}

void MainWindow::onUrlReceived(const QUrl& url)
{
    qCInfo(lcCore) << "Url received";
    // The decoded path is split on '/' without empty parts: "/change_lang/en" gives [change_lang,
    // en]; "/access_level/4" turns the mode on and "/access_level/2" off.
    const QStringList parts = url.path(QUrl::FullyDecoded).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    // Without a LanguageManager a change_lang URL falls through to the warning.
    if (parts.size() == 2 && parts.first() == QLatin1String("change_lang") && LanguageManager::instance()) {
        d->changeLanguage(parts.at(1));
        return;
    }
    if (parts.size() == 2 && parts.first() == QLatin1String("access_level")) {
        // The factory-technician access level; anything that is not a number counts as 0.
        setFactoryTechnicianMode(parts.at(1).toInt() == 4);
        return;
    }
    qCWarning(lcCore) << "Could not interpret URL" << url;
}

void MainWindow::changeEvent(QEvent* event)
{
    // LanguageChange is handled here and not passed on to QWidget; every other event goes to the
    // base class.
    if (event->type() != QEvent::LanguageChange) {
        QWidget::changeEvent(event);
        return;
    }
    d->retranslate();
    // Runs even while the combo boxes are hidden, so they hold translated texts when the mode is
    // next turned on.
    d->loadAlarms();
    setWindowTitle(QStringLiteral("%1 - %2").arg(QCoreApplication::applicationName(),
                                                 QCoreApplication::organizationName()));
}
