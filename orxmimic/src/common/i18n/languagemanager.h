#pragma once

#include <memory>

#include <QObject>
#include <QString>
#include <QStringList>

class LanguageManagerPrivate;

// Loads the program's translation files and installs those of the chosen language; the choice
// is kept under "/language" in the unified storage.
class LanguageManager : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString currentLanguage READ currentLanguage NOTIFY languageChanged)
public:
    LanguageManager(const QString& folder, QObject* parent = nullptr);
    LanguageManager(const QStringList& folders, QObject* parent = nullptr);
    ~LanguageManager() override;

    // The first translations folder found beside the given one, else the folder itself.
    static QString findTranslations(const QString& folder);
    // The process-wide manager (the first one made), none before it or after it is gone.
    static LanguageManager* instance();

    QString currentLanguage() const;

signals:
    void languageChanged(const QString& code);

public slots:
    void setLanguage(const QString& code);
    void storeLanguage();

private:
    std::unique_ptr<LanguageManagerPrivate> const d;
};

// QCoreApplication::translate with the texts passed as UTF-8.
QString translateText(const QString& context, const QString& sourceText,
                      const QString& disambiguation = QString(), int n = -1);
