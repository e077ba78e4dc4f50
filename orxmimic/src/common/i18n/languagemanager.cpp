/*
 * Loads the .qm files found in the given folders as translators keyed by language code, together
 * with Qt's own translation for that language where one exists, and keeps them in the private
 * part. Construction then chooses a language: the stored setting, else the system locale, else
 * en_GB. setLanguage swaps the application's installed translators, makes the code the default
 * locale, stores it and emits languageChanged. The first manager constructed is published through
 * an atomic pointer, which the static date and time helpers read to pick their locale.
 */
#include "i18n/languagemanager.h"
#include "i18n/languagemanager_p.h"

#include <atomic>
#include <cstdio>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLocale>

#include "helpers/mimiclogging.h"
#include "i18n/checkedtranslator.h"
#include "other/unifiedstorage.h"

namespace {
// Set by init only while empty, and cleared by the destructor only while it still points to that
// manager, so later managers never replace the first.
std::atomic<LanguageManager*> currentInstance{nullptr};

const QString languageKey = QStringLiteral("/language");

// The value in the short format of the current language, or of the default locale while there is
// no manager or no language.
template <typename Value> QString shortText(const Value& value)
{
    const LanguageManager* manager = currentInstance.load();
    const QString code = manager ? manager->currentLanguage() : QString();
    // With no manager or no language, the default locale decides the format; setLanguage also sets
    // that locale.
    return (code.isEmpty() ? QLocale() : QLocale(code)).toString(value, QLocale::ShortFormat);
}

QDateTime shownTime(const QDateTime& dateTime)
{
    // Only values marked UTC are shifted; local times and times with an offset are formatted as
    // they are.
    return dateTime.timeSpec() == Qt::UTC ? dateTime.toLocalTime() : dateTime;
}
} // namespace

LanguageManagerPrivate::LanguageManagerPrivate(LanguageManager* q)
    : QObject(q)
    , q(q)
{
    qCInfo(lcI18n).noquote() << "System locale is" << QLocale::system().name();
}

LanguageManagerPrivate::~LanguageManagerPrivate()
{
    // Only removal from the application happens here; the translators are children of this object
    // and are deleted with it afterwards.
    for (QTranslator* translator : qAsConst(installed))
        QCoreApplication::removeTranslator(translator);
}

void LanguageManagerPrivate::init(const QStringList& folders)
{
    LanguageManager* expected = nullptr;
    // A second manager only prints this; it still loads and chooses a language, but instance()
    // keeps returning the first.
    if (!currentInstance.compare_exchange_strong(expected, q)) {
        std::fputs("Multiple LanguageManager are not supported.\n", stderr);
        std::fflush(stderr);
    }
    // Loading must come first because setLanguage accepts only codes that have a translator.
    initializeTranslators(folders);

    // A stored code ends the search here; setLanguage decides whether it can be used.
    const QString stored = UnifiedStorage::instance()->restore(languageKey).toString();
    if (!stored.isEmpty()) {
        q->setLanguage(stored);
        qCInfo(lcI18n).noquote() << "Language from config file:" << stored;
        return;
    }
    const QString system = QLocale::system().name();
    qCInfo(lcI18n).noquote() << "Language from system:" << system;
    if (translators.contains(system)) {
        q->setLanguage(system);
        return;
    }
    // Falls back to the first code in uniqueKeys' sorted order that shares the system name's first
    // two letters: with system de_AT and codes de_CH and de_DE, de_CH wins.
    const QStringList codes = translators.uniqueKeys();
    for (const QString& code : codes) {
        if (code.startsWith(system.left(2))) {
            q->setLanguage(code);
            return;
        }
    }
    // If en_GB has no translator either, setLanguage only warns.
    q->setLanguage(QStringLiteral("en_GB"));
}

void LanguageManagerPrivate::initializeTranslators(const QStringList& folders)
{
    QStringList loaded;
    for (const QString& folder : folders) {
        const QDir dir(folder);
        if (!dir.exists()) {
            qCWarning(lcI18n).noquote() << "The path" << folder << "doesn't exist.";
            // A missing folder ends the loading, so folders listed after it are not read.
            return;
        }
        const QStringList files =
            dir.entryList({QStringLiteral("*.qm")}, QDir::Files, QDir::Name | QDir::IgnoreCase);
        for (const QString& file : files) {
            const QString code = QString(file).remove(QStringLiteral(".qm"), Qt::CaseInsensitive);
            if (load(QStringLiteral("%1/%2").arg(folder, file), code, &loaded)) {
                // Qt's file is named by the language part only: for de_DE in /x/i18n it is
                // /x/i18n/../qt/qt_de.qm, and it is tried only after the program's file loaded.
                const QString qtFile =
                    QStringLiteral("%1/../qt/qt_%2.qm").arg(folder, code.section(QLatin1Char('_'), 0, 0));
                // With de_AT and de_DE in one folder, both point at qt_de.qm; the second finds it
                // already in loaded and gets no Qt translator of its own.
                load(qtFile, code, &loaded, true);
            }
        }
    }
}

bool LanguageManagerPrivate::load(const QString& fileName, const QString& code, QStringList* loaded,
                                  bool optional)
{
    const QString absolute = QFileInfo(fileName).absoluteFilePath();
    // An already loaded file counts as success.
    if (loaded->contains(absolute))
        return true;
    // Qt's own translations are not always installed beside ours.
    if (optional && !QFileInfo::exists(absolute)) {
        qCDebug(lcI18n).noquote() << "No Qt translation at" << absolute;
        return false;
    }
    auto* translator = new CheckedTranslator(this);
    // An exact file name: the translator must not go looking for shortened names.
    if (!QFileInfo(absolute).isFile() || !translator->load(absolute)) {
        qCWarning(lcI18n).noquote() << "Failed loading language from" << absolute;
        delete translator;
        return false;
    }
    if (translator->isEmpty()) {
        qCWarning(lcI18n).noquote() << "Failed loading because language is empty from" << absolute;
        delete translator;
        return false;
    }
    // Inserted, not replaced: the program's file and Qt's file share the code.
    translators.insert(code, translator);
    qCInfo(lcI18n).noquote() << "Loaded language from" << code;
    loaded->append(absolute);
    return true;
}

LanguageManager::LanguageManager(const QString& folder, QObject* parent)
    : LanguageManager(QStringList{folder}, parent)
{}

LanguageManager::LanguageManager(const QStringList& folders, QObject* parent)
    : QObject(parent)
    , d(new LanguageManagerPrivate(this))
{
    // The first choice emits languageChanged inside the constructor, before any receiver can be
    // connected.
    d->init(folders);
}

LanguageManager::~LanguageManager()
{
    // A manager that is gone is no longer reachable through instance().
    LanguageManager* self = this;
    currentInstance.compare_exchange_strong(self, nullptr);
}

QString LanguageManager::findTranslations(const QString& folder)
{
    // The last candidate is where an installation keeps them, beside bin/.
    static const QStringList candidates{QStringLiteral("./i18n"), QStringLiteral("../install/i18n"),
                                        QStringLiteral("../../install/i18n"), QStringLiteral("../src/i18n"),
                                        QStringLiteral("../share/orvex/i18n")};
    // Each candidate is joined to the given folder, e.g. /opt/app/bin/./i18n, and the first that
    // exists is returned.
    for (const QString& candidate : candidates) {
        const QString path = QStringLiteral("%1/%2").arg(folder, candidate);
        if (QFileInfo::exists(path))
            return path;
    }
    qCWarning(lcHelp) << "The directory containing the translation files could not be located.";
    return folder;
}

LanguageManager* LanguageManager::instance()
{
    return currentInstance.load();
}

QString LanguageManager::currentLanguage() const
{
    return d->current;
}

QString LanguageManager::languageName(const QString& code)
{
    const QString name = QLocale(code).nativeLanguageName();
    // For fr_FR the native name français becomes Français.
    return name.left(1).toUpper() + name.mid(1);
}

QString LanguageManager::localDateTimeString(const QDateTime& dateTime)
{
    // The midnight test and its date use the value as passed, before any shift from UTC to local
    // time.
    if (!dateTime.isValid())
        return {};
    // A time of exactly midnight stands for the whole day.
    return dateTime.time() == QTime(0, 0) ? localDateString(dateTime.date()) : shortText(shownTime(dateTime));
}

QString LanguageManager::localDateString(const QDate& date)
{
    return date.isValid() ? shortText(date) : QString();
}

QString LanguageManager::localDateStringFromIsoString(const QString& date)
{
    return localDateString(QDate::fromString(date, Qt::ISODate));
}

QString LanguageManager::localDateTimeStringFromUtcString(const QString& date)
{
    QDateTime utc = QDateTime::fromString(date, Qt::ISODate);
    // The parsed clock time is declared UTC, so it is shown in local time; at exactly 00:00 only
    // the unshifted date is shown.
    utc.setTimeSpec(Qt::UTC);
    return localDateTimeString(utc);
}

QString LanguageManager::localDateStringFromDateTime(const QDateTime& dateTime)
{
    // The date is taken after the shift, so 2021-03-01T23:30 UTC seen in UTC+2 gives 2 March.
    return dateTime.isValid() ? localDateString(shownTime(dateTime).date()) : QString();
}

QString LanguageManager::localTimeStringFromDateTime(const QDateTime& dateTime)
{
    return dateTime.isValid() ? localTimeString(shownTime(dateTime).time()) : QString();
}

QString LanguageManager::localTimeString(const QTime& time)
{
    return time.isValid() ? shortText(time) : QString();
}

void LanguageManager::requestCurrentLanguage()
{
    emit languageChanged(d->current);
}

void LanguageManager::requestAvailableLanguages()
{
    emit availableLanguagesChanged(d->translators.uniqueKeys());
}

void LanguageManager::setCultures(const QList<QString>& cultures)
{
    // The announced list is always every code with a translator.
    Q_UNUSED(cultures)
    requestAvailableLanguages();
}

void LanguageManager::setLanguage(const QString& code)
{
    // An unknown code changes nothing: installed translators, current, default locale and stored
    // choice all stay.
    if (!d->translators.contains(code)) {
        qCWarning(lcI18n).noquote() << "Language" << code << "is not available.";
        return;
    }
    // values lists the entry inserted last first, so Qt's translator precedes the program's.
    const QList<QTranslator*> chosen = d->translators.values(code);
    for (QTranslator* translator : qAsConst(d->installed))
        QCoreApplication::removeTranslator(translator);
    d->installed.clear();
    // QCoreApplication searches the most recently installed translator first, so the program's
    // file, installed last, is searched before Qt's.
    for (QTranslator* translator : chosen) {
        if (!QCoreApplication::installTranslator(translator)) {
            qCWarning(lcI18n) << "Failed to install new translator.";
            // This return comes before current, the default locale and the storage change;
            // translators installed so far stay in place.
            return;
        }
        d->installed.append(translator);
    }
    d->current = code;
    qCInfo(lcI18n).noquote() << "Successfully set language to" << code;
    QLocale::setDefault(QLocale(code));
    storeLanguage();
    // languageChanged is also the notify signal of emptyString and currentLanguage, so bindings on
    // them are re-evaluated.
    emit languageChanged(code);
}

void LanguageManager::storeLanguage()
{
    UnifiedStorage::instance()->store(languageKey, d->current);
    qCInfo(lcI18n).noquote() << "Saved current language" << d->current;
}

QString translateText(const QString& context, const QString& sourceText, const QString& disambiguation, int n)
{
    // The UTF-8 copies live in locals so the pointers passed below stay valid throughout the call.
    const QByteArray contextBytes = context.toUtf8();
    const QByteArray sourceBytes = sourceText.toUtf8();
    const QByteArray disambiguationBytes = disambiguation.toUtf8();
    return QCoreApplication::translate(contextBytes.constData(), sourceBytes.constData(),
                                       disambiguation.isEmpty() ? nullptr : disambiguationBytes.constData(),
                                       n);
}
