/*
 * Builds the status light as a Qt state machine with three top states: offline, error and online.
 * Online holds ok, warning and alarm plus a shallow history, and each of these states writes its
 * colour into ledState through the property system. Connection signals move the machine between
 * the top states, and alarm signals move it among online's children. Going online through the
 * history resumes the child that was left last. Nothing happens until start() runs the machine.
 */
#include "connector/deviceconnectorstatemachine.h"

#include <QHistoryState>
#include <QMetaType>
#include <QState>
#include <QStateMachine>

namespace {
// QVariant and queued signals can carry LedState only after it is registered; the constant forces
// the registration during static initialisation.
const int ledStateTypeId =
    qRegisterMetaType<DeviceConnectorStateMachine::LedState>("DeviceConnectorStateMachine::LedState");
} // namespace

class DeviceConnectorStateMachinePrivate
{
public:
    QStateMachine machine;
    // Red only until the machine enters offline, which sets Gray.
    DeviceConnectorStateMachine::LedState ledState = DeviceConnectorStateMachine::Red;
};

DeviceConnectorStateMachine::DeviceConnectorStateMachine(QObject* parent)
    : QObject(parent)
    , d(std::make_unique<DeviceConnectorStateMachinePrivate>())
{
    Q_UNUSED(ledStateTypeId)
    auto* offlineState = new QState;
    auto* errorState = new QState;
    auto* onlineState = new QState;
    // A connected signal from offline or error lands here and resumes whichever of ok, warning or
    // alarm was active when online was last left.
    auto* historyState = new QHistoryState(QHistoryState::ShallowHistory, onlineState);
    auto* okState = new QState(onlineState);
    auto* warningState = new QState(onlineState);
    auto* alarmState = new QState(onlineState);

    okState->assignProperty(this, "ledState", QVariant::fromValue(Green));
    warningState->assignProperty(this, "ledState", QVariant::fromValue(Yellow));
    alarmState->assignProperty(this, "ledState", QVariant::fromValue(Red));
    offlineState->assignProperty(this, "ledState", QVariant::fromValue(Gray));
    errorState->assignProperty(this, "ledState", QVariant::fromValue(Gray));
    // No history exists on the first connection, so the light starts Green.
    historyState->setDefaultState(okState);

    d->machine.addState(offlineState);
    d->machine.addState(onlineState);
    d->machine.addState(errorState);
    d->machine.setInitialState(offlineState);

    offlineState->addTransition(this, &DeviceConnectorStateMachine::connected, historyState);
    offlineState->addTransition(this, &DeviceConnectorStateMachine::errorOccured, errorState);
    onlineState->addTransition(this, &DeviceConnectorStateMachine::disconnected, offlineState);
    onlineState->addTransition(this, &DeviceConnectorStateMachine::errorOccured, errorState);
    // Error is left only by connected; disconnected or another errorOccured while in error changes
    // nothing.
    errorState->addTransition(this, &DeviceConnectorStateMachine::connected, historyState);
    // Each child reacts only to the other two levels' signals, so a repeated alarmOccured in alarm
    // does nothing.
    okState->addTransition(this, &DeviceConnectorStateMachine::alarmOccured, alarmState);
    okState->addTransition(this, &DeviceConnectorStateMachine::warningRaised, warningState);
    warningState->addTransition(this, &DeviceConnectorStateMachine::alarmOccured, alarmState);
    warningState->addTransition(this, &DeviceConnectorStateMachine::alarmCleared, okState);
    alarmState->addTransition(this, &DeviceConnectorStateMachine::warningRaised, warningState);
    alarmState->addTransition(this, &DeviceConnectorStateMachine::alarmCleared, okState);

    connect(&d->machine, &QStateMachine::started, this, &DeviceConnectorStateMachine::started);
}

DeviceConnectorStateMachine::~DeviceConnectorStateMachine() = default;

DeviceConnectorStateMachine::LedState DeviceConnectorStateMachine::ledState() const
{
    return d->ledState;
}

void DeviceConnectorStateMachine::start()
{
    d->machine.start();
}

void DeviceConnectorStateMachine::setLedState(DeviceConnectorStateMachine::LedState ledState)
{
    // The guard stops a repeat signal when a state assigns the colour already shown, e.g. offline
    // (Gray) going to error (Gray).
    if (ledState == d->ledState)
        return;
    d->ledState = ledState;
    emit ledStateChanged(ledState);
}
