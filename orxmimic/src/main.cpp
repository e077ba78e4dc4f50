#include <cstdio>
#include <exception>
#include <memory>

#include <QApplication>
#include <QCommandLineParser>
#include <QLoggingCategory>
#include <QUrl>

#include "enets/enetspeer.h"
#include "helpers/mimiclogging.h"
#include "helpers/quitsignals.h"
#include "helpers/systemhelper.h"
#include "i18n/languagemanager.h"
#include "mainwindow.h"
#include "modbus/morvathmodbustcpslave.h"
#include "modbusmanager.h"
#include "other/unifiedstorage.h"
#include "other/urllistenerpeer.h"

namespace {
const QString serverName = QStringLiteral("Orxmimic");
constexpr quint16 defaultModbusPort = 502;

// The slave's port from ORXMODBUSPORT, as the connector reads it; 502 when unset or unusable.
quint16 modbusPort()
{
    const QString text = qEnvironmentVariable("ORXMODBUSPORT");
    if (text.isEmpty())
        return defaultModbusPort;
    bool ok = false;
    const uint port = text.toUInt(&ok);
    if (!ok || port == 0 || port > 0xFFFF) {
        qCWarning(lcCore).noquote() << "ORXMODBUSPORT" << text << "is no port, using" << defaultModbusPort;
        return defaultModbusPort;
    }
    return quint16(port);
}
} // namespace

int main(int argc, char** argv)
{
    // The console steps of a Windows start have nothing to do here.
    QCoreApplication::setOrganizationName(QStringLiteral("Velstrom"));
    QCoreApplication::setApplicationName(QStringLiteral("Orxmimic"));
    QCoreApplication::setApplicationVersion(QStringLiteral("22.3.0.51"));
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));

    try {
        SystemHelper::initConfigurationPath();
    } catch (const std::exception&) {
        std::fputs("Configuration path is inaccessible.\n", stderr);
        return 1;
    }

    QApplication app(argc, argv);
    // SIGTERM, SIGINT and SIGHUP end the event loop: the socket and the lock file go with the peer.
    QuitSignals quitSignals;

    // The usage (and a bad option) is answered here, also while another instance runs.
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption serialOption(
        QStringLiteral("sn"),
        QStringLiteral("Serial number of the simulated device (default: the one kept in sn_cache)."),
        QStringLiteral("sn"));
    const QCommandLineOption factoryOption(
        QStringLiteral("factorytech"),
        QStringLiteral(
            "Factory-technician mode: the window shows the alarm's signature, importance and action."));
    const QCommandLineOption languageOption(
        QStringLiteral("language"),
        QStringLiteral("Language of the window, e.g. de_DE or en_GB (default: the stored one, else de_DE)."),
        QStringLiteral("lang"));
    parser.addOption(serialOption);
    parser.addOption(factoryOption);
    parser.addOption(languageOption);
    parser.process(app);

    auto* peer = new UrlListenerPeer(&app, serverName);
    qCInfo(lcCore) << "Checking for previous instance...";
    // Serving the name and handing over to its server are one decision: an instance that is
    // still starting holds the name and is waited for.
    switch (peer->serveOrHandOver(QUrl())) {
    case UrlListenerPeer::Start::HandedOver:
        qCInfo(lcNotifier) << "Second instance detected! Shutting down!";
        return 0;
    case UrlListenerPeer::Start::HeldElsewhere:
        qCCritical(lcCore).noquote() << "Another instance holds" << serverName << "but takes no commands";
        return 1;
    case UrlListenerPeer::Start::Serving:
    case UrlListenerPeer::Start::Failed:
        // Without its inbox the simulator still runs, as the only instance.
        break;
    }
    qInfo() << "This is the first instance";

    SystemHelper::setSerialNumber(parser.value(serialOption));
    // The identifier is a text reply of the device: a longer one would make frames no master takes.
    const int identifierBytes = SystemHelper::getIdentifier().toUtf8().size();
    if (identifierBytes > MorvathModbusTcpSlave::maxTextBytes) {
        qCCritical(lcCore).noquote()
            << QStringLiteral("The identifier is %1 bytes long in UTF-8; a device text holds at most %2.")
                   .arg(identifierBytes)
                   .arg(MorvathModbusTcpSlave::maxTextBytes);
        return 1;
    }
    const bool factoryTechnician = parser.isSet(factoryOption);
    QString language = parser.value(languageOption);

    // The discovery worker's results cross its thread as these types.
    EnetsPeer::registerMetaTypes();

    UnifiedStorage storage;
    storage.loadSnapshot(SystemHelper::configurationPath() + QStringLiteral("/Orxmimic.json"), false);
    if (language.isEmpty())
        language = storage.restore(QStringLiteral("/language"), QStringLiteral("de_DE")).toString();

    // Gone before the application: its translators leave an application that still exists.
    const auto languageManager = std::make_unique<LanguageManager>(
        QStringList{QStringLiteral("%1/%2").arg(
            LanguageManager::findTranslations(QCoreApplication::applicationDirPath()),
            QStringLiteral("Orxmimic"))},
        nullptr);
    languageManager->setLanguage(language);

    const QString identifier = SystemHelper::getIdentifier();
    EnetsPeer enets;
    enets.setHostEnabled(true);
    enets.setEnetsName(QStringLiteral("Tarnix 7730-18 %1").arg(identifier));
    enets.setEnetsDescription(QStringLiteral("Orxmimic"));
    enets.setValue(QStringLiteral("devicetype"), QStringLiteral("21123642"));
    enets.setValue(QStringLiteral("REF"), QStringLiteral("7730-18"));
    enets.setValue(QStringLiteral("REF_Name"), QStringLiteral("Tarnix"));
    enets.setValue(QStringLiteral("PCB_SN"), identifier);
    enets.start(45123, 45124);

    ModbusManager model(modbusPort());
    MainWindow window;
    QObject::connect(&window, &MainWindow::startRequested, &model, &ModbusManager::startAnimation);
    QObject::connect(&window, &MainWindow::stopRequested, &model, &ModbusManager::stopAnimation);
    QObject::connect(&window, &MainWindow::alarmIdChanged, &model, &ModbusManager::setAlarmId);
    QObject::connect(&window, &MainWindow::injectAlarmRequested, &model,
                     &ModbusManager::setMotorShortcircuitAlarm);
    QObject::connect(&window, &MainWindow::alarmImportanceChanged, &model,
                     &ModbusManager::setAlarmImportance);
    QObject::connect(&window, &MainWindow::alarmActionChanged, &model, &ModbusManager::setAlarmAction);
    QObject::connect(&window, &MainWindow::removeAlarmRequested, &model,
                     &ModbusManager::removeMotorShortcircuitAlarm);
    QObject::connect(peer, &UrlListenerPeer::urlReceived, &window, &MainWindow::onUrlReceived);
    if (factoryTechnician)
        window.setFactoryTechnicianMode(true);
    window.setSerialNumber(identifier);
    window.show();
    return app.exec();
}
