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

// Finds a program's translation files, chooses the interface language at start (the system's, else
// one of the same family, else British English) and installs its translators in the application.
// Offers the language choice and locale-aware date and time texts to a user interface.
class LanguageManager : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString emptyString READ emptyString NOTIFY languageChanged)
    Q_PROPERTY(QString currentLanguage READ currentLanguage NOTIFY languageChanged)
public:
    explicit LanguageManager(const QString& folder, QObject* parent = nullptr);
    explicit LanguageManager(const QStringList& folders, QObject* parent = nullptr);
    // systemLocale: the locale name to choose by in place of the system's.
    LanguageManager(const QStringList& folders, const QString& systemLocale, QObject* parent = nullptr);
    ~LanguageManager() override;

    // The first existing translation folder below folder, else folder itself.
    static QString findTranslations(const QString& folder);
    // The process-wide manager; null while none exists.
    static LanguageManager* instance();

    QString emptyString() const { return {}; }
    QString currentLanguage() const;

    Q_INVOKABLE static QString languageName(const QString& code);
    Q_INVOKABLE static QString localDateTimeString(const QDateTime& dateTime);
    Q_INVOKABLE static QString localDateString(const QDate& date);
    Q_INVOKABLE static QString localDateStringFromIsoString(const QString& date);
    Q_INVOKABLE static QString localDateTimeStringFromUtcString(const QString& date);
    Q_INVOKABLE static QString localDateStringFromDateTime(const QDateTime& dateTime);
    Q_INVOKABLE static QString localTimeStringFromDateTime(const QDateTime& dateTime);
    Q_INVOKABLE static QString localTimeString(const QTime& time);

signals:
    void languageChanged(QString code);
    void availableLanguagesChanged(QStringList languages);

public slots:
    void requestCurrentLanguage();
    void requestAvailableLanguages();
    void setCultures(const QList<QString>& cultures);
    void setLanguage(const QString& code);

private:
    std::unique_ptr<LanguageManagerPrivate> const d;
    friend class LanguageManagerPrivate;
};
