#pragma once

#include <memory>

#include <QDate>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTime>

class LanguageManagerPrivate;

// Loads the program's translation files and installs those of the chosen language; the choice
// is kept under "/language" in the unified storage. Offers the language choice and date and time
// texts in the current language to a user interface.
class LanguageManager : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString emptyString READ emptyString NOTIFY languageChanged)
    Q_PROPERTY(QString currentLanguage READ currentLanguage NOTIFY languageChanged)
public:
    LanguageManager(const QString& folder, QObject* parent = nullptr);
    LanguageManager(const QStringList& folders, QObject* parent = nullptr);
    ~LanguageManager() override;

    // The first translations folder found beside the given one, else the folder itself.
    static QString findTranslations(const QString& folder);
    // The process-wide manager (the first one made), none before it or after it is gone.
    static LanguageManager* instance();

    QString emptyString() const { return {}; }
    QString currentLanguage() const;

    // The language's own name, first letter raised ("Deutsch" for de_DE).
    Q_INVOKABLE static QString languageName(const QString& code);
    // Short texts in the current language (the process's default locale while none is chosen);
    // empty for an invalid value. Values in UTC are shown in local time.
    Q_INVOKABLE static QString localDateTimeString(const QDateTime& dateTime);
    Q_INVOKABLE static QString localDateString(const QDate& date);
    Q_INVOKABLE static QString localDateStringFromIsoString(const QString& date);
    Q_INVOKABLE static QString localDateTimeStringFromUtcString(const QString& date);
    Q_INVOKABLE static QString localDateStringFromDateTime(const QDateTime& dateTime);
    Q_INVOKABLE static QString localTimeStringFromDateTime(const QDateTime& dateTime);
    Q_INVOKABLE static QString localTimeString(const QTime& time);

signals:
    void languageChanged(const QString& code);
    void availableLanguagesChanged(const QStringList& languages);

public slots:
    void requestCurrentLanguage();
    // Announce every code that has a translator.
    void requestAvailableLanguages();
    void setCultures(const QList<QString>& cultures);
    void setLanguage(const QString& code);
    void storeLanguage();

private:
    std::unique_ptr<LanguageManagerPrivate> const d;
};

// QCoreApplication::translate with the texts passed as UTF-8.
QString translateText(const QString& context, const QString& sourceText,
                      const QString& disambiguation = QString(), int n = -1);
