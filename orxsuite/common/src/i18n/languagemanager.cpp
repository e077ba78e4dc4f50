/*
 * Loads every .qm file of the given folders into CheckedTranslators keyed by language code, picks
 * the starting language from the system locale and, on setLanguage(), swaps the application's
 * installed translators for those of the chosen code. A code may have several translators: the
 * application's file and, when present, Qt's own file for that language. The first manager made is
 * recorded in processManager; instance() returns it and the static date and time helpers format
 * with its language, otherwise with the default locale. setLanguage() also makes the code the
 * default QLocale and emits languageChanged.
 */
#include "i18n/languagemanager.h"

#include <cstdio>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLocale>
#include <QTranslator>

#include "i18n/checkedtranslator.h"
#include "i18n/languagemanager_p.h"

Q_LOGGING_CATEGORY(lcLanguageManager, "orxsuite.languagemanager")

namespace {
// The manager whose language the date and time texts use; main thread only.
LanguageManager* processManager = nullptr;

QLocale currentLocale()
{
    // Without a manager or a chosen language the process's default locale applies.
    if (!processManager || processManager->currentLanguage().isEmpty())
        return QLocale();
    return QLocale(processManager->currentLanguage());
}

QDateTime toLocal(const QDateTime& dateTime)
{
    // Only UTC values are converted; local or offset times are formatted as given.
    return dateTime.timeSpec() == Qt::UTC ? dateTime.toLocalTime() : dateTime;
}
} // namespace

LanguageManagerPrivate::LanguageManagerPrivate(LanguageManager* manager)
    : QObject(manager)
    , q(manager)
{}

LanguageManagerPrivate::~LanguageManagerPrivate()
{
    // Removes them from the application before they are deleted as children of this object.
    uninstallTranslators();
}

void LanguageManagerPrivate::init(const QStringList& folders, const QString& systemLocale)
{
    // A second manager still loads and installs its translators, but instance() and the date
    // helpers keep using the first.
    if (processManager) {
        std::fputs("Multiple LanguageManager are not supported.\n", stderr);
        std::fflush(stderr);
    } else {
        processManager = q;
    }

    initializeTranslators(folders);

    qCDebug(lcLanguageManager) << "Load language from system:" << systemLocale;
    // Three steps: the exact system code, then the first loaded code with the same two-letter
    // prefix, then en_GB.
    if (translators.contains(systemLocale)) {
        q->setLanguage(systemLocale);
        return;
    }

    qCWarning(lcLanguageManager) << "System language not available, try alternatives";
    // Example: system locale de_AT with only de_DE.qm loaded gives family "de" and picks de_DE;
    // with several matches uniqueKeys() order decides.
    const QString family = systemLocale.left(2);
    const QStringList codes = translators.uniqueKeys();
    for (const QString& code : codes) {
        if (!family.isEmpty() && code.startsWith(family)) {
            q->setLanguage(code);
            return;
        }
    }

    qCWarning(lcLanguageManager) << "No fallbacks in same locale, use en_GB as default";
    // If en_GB has no file either, setLanguage() only warns and no translator is installed.
    q->setLanguage(QStringLiteral("en_GB"));
}

void LanguageManagerPrivate::initializeTranslators(const QStringList& folders)
{
    QStringList loaded;
    for (const QString& folder : folders) {
        const QDir dir(folder);
        if (!dir.exists()) {
            qCWarning(lcLanguageManager) << "The path" << folder << "doesn't exist.";
            return;
        }
        const QFileInfoList entries =
            dir.entryInfoList({QStringLiteral("*.qm")}, QDir::Files, QDir::Name | QDir::IgnoreCase);
        for (const QFileInfo& entry : entries) {
            QString code = entry.fileName();
            code.remove(QStringLiteral(".qm"), Qt::CaseInsensitive);
            // The file as it was found: its suffix may be written in another letter case.
            if (!loadTranslation(code, entry.absoluteFilePath(), loaded, false))
                continue;
            const QString language = code.section(QLatin1Char('_'), 0, 0);
            loadTranslation(code, QStringLiteral("%1/../qt/qt_%2.qm").arg(folder, language), loaded, true);
        }
    }
}

bool LanguageManagerPrivate::loadTranslation(const QString& code, const QString& path, QStringList& loaded,
                                             bool optional)
{
    // Paths are compared absolute and cleaned, so folder/../qt/x.qm matches a direct path to the
    // same file. A path already loaded returns true without loading it again or adding it under
    // code.
    const QString absolutePath = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    if (loaded.contains(absolutePath))
        return true;

    // Qt's own translations are not always installed beside ours.
    if (optional && !QFileInfo::exists(absolutePath)) {
        qCDebug(lcLanguageManager) << "No Qt translation at" << absolutePath;
        return false;
    }

    // Parented to this object so it lives as long as the manager; on failure it is deleted at
    // once.
    auto* translator = new CheckedTranslator(this);
    // An exact file name: the translator must not go looking for shortened names.
    if (!QFileInfo(absolutePath).isFile() || !translator->load(absolutePath)) {
        qCWarning(lcLanguageManager) << "Failed loading language from" << absolutePath;
        delete translator;
        return false;
    }
    // A file that loads but holds no messages is refused, so a code is not offered from an empty
    // file.
    if (translator->isEmpty()) {
        qCWarning(lcLanguageManager) << "Failed loading because language is empty from" << absolutePath;
        delete translator;
        return false;
    }
    translators.insert(code, translator);
    qCInfo(lcLanguageManager) << "Loaded language from" << code;
    loaded.append(absolutePath);
    return true;
}

void LanguageManagerPrivate::uninstallTranslators()
{
    // Only translators this manager installed are removed; any others in the application stay.
    for (QTranslator* translator : qAsConst(installed))
        QCoreApplication::removeTranslator(translator);
    installed.clear();
}

LanguageManager::LanguageManager(const QString& folder, QObject* parent)
    : LanguageManager(QStringList{folder}, parent)
{}

// The system locale name, such as en_GB, becomes the starting choice.
LanguageManager::LanguageManager(const QStringList& folders, QObject* parent)
    : LanguageManager(folders, QLocale::system().name(), parent)
{}

LanguageManager::LanguageManager(const QStringList& folders, const QString& systemLocale, QObject* parent)
    : QObject(parent)
    , d(std::make_unique<LanguageManagerPrivate>(this))
{
    d->init(folders, systemLocale);
}

LanguageManager::~LanguageManager()
{
    // Nothing may read this manager once it is gone.
    if (processManager == this)
        processManager = nullptr;
}

QString LanguageManager::findTranslations(const QString& folder)
{
    // Tried in the order listed, each relative to folder; the first that exists wins, otherwise
    // folder itself is returned after a warning.
    static const QStringList candidates{QStringLiteral("./i18n"), QStringLiteral("../install/i18n"),
                                        QStringLiteral("../../install/i18n"), QStringLiteral("../src/i18n"),
                                        QStringLiteral("../share/orvex/i18n")};
    for (const QString& candidate : candidates) {
        const QString path = QStringLiteral("%1/%2").arg(folder, candidate);
        if (QFileInfo::exists(path))
            return path;
    }
    qCWarning(lcLanguageManager) << "The directory containing the translation files could not be located.";
    return folder;
}

LanguageManager* LanguageManager::instance()
{
    return processManager;
}

QString LanguageManager::currentLanguage() const
{
    return d->current;
}

QString LanguageManager::languageName(const QString& code)
{
    // Only the first letter is upper-cased, e.g. "français" becomes "Français"; an empty name
    // stays empty.
    QString name = QLocale(code).nativeLanguageName();
    if (!name.isEmpty())
        name[0] = name.at(0).toUpper();
    return name;
}

QString LanguageManager::localDateTimeString(const QDateTime& dateTime)
{
    if (!dateTime.isValid())
        return {};
    // A time of exactly 00:00 prints only the date; other UTC values are shown in local time.
    if (dateTime.time() == QTime(0, 0))
        return localDateString(dateTime.date());
    return currentLocale().toString(toLocal(dateTime), QLocale::ShortFormat);
}

QString LanguageManager::localDateString(const QDate& date)
{
    if (!date.isValid())
        return {};
    return currentLocale().toString(date, QLocale::ShortFormat);
}

QString LanguageManager::localDateStringFromIsoString(const QString& date)
{
    return localDateString(QDate::fromString(date, Qt::ISODate));
}

QString LanguageManager::localDateTimeStringFromUtcString(const QString& date)
{
    QDateTime dateTime = QDateTime::fromString(date, Qt::ISODate);
    // The parsed value is declared UTC whatever the string said, then shown in local time.
    dateTime.setTimeSpec(Qt::UTC);
    return localDateTimeString(dateTime);
}

QString LanguageManager::localDateStringFromDateTime(const QDateTime& dateTime)
{
    if (!dateTime.isValid())
        return {};
    return localDateString(toLocal(dateTime).date());
}

QString LanguageManager::localTimeStringFromDateTime(const QDateTime& dateTime)
{
    if (!dateTime.isValid())
        return {};
    return localTimeString(toLocal(dateTime).time());
}

QString LanguageManager::localTimeString(const QTime& time)
{
    if (!time.isValid())
        return {};
    return currentLocale().toString(time, QLocale::ShortFormat);
}

void LanguageManager::requestCurrentLanguage()
{
    // Emits the stored code again without changing anything.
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
    emit availableLanguagesChanged(d->translators.uniqueKeys());
}

void LanguageManager::setLanguage(const QString& code)
{
    // An unknown code changes nothing, not even the installed translators.
    if (!d->translators.contains(code)) {
        qCWarning(lcLanguageManager) << "Language" << code << "is not available.";
        return;
    }
    const QList<QTranslator*> chosen = d->translators.values(code);
    // The previous translators go first; current, the default locale and languageChanged follow
    // only once every translator of the code is installed.
    d->uninstallTranslators();
    for (QTranslator* translator : chosen) {
        if (!QCoreApplication::installTranslator(translator)) {
            qCWarning(lcLanguageManager) << "Failed to install new translator.";
            return;
        }
        d->installed.append(translator);
    }
    d->current = code;
    qCDebug(lcLanguageManager) << "Successfully set language to" << code;
    // Makes the code the locale of every default-constructed QLocale, including currentLocale()'s
    // fallback.
    QLocale::setDefault(QLocale(code));
    emit languageChanged(code);
}
