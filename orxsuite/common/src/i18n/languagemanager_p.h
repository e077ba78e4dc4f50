#pragma once

#include <QList>
#include <QLoggingCategory>
#include <QMultiMap>
#include <QObject>
#include <QString>
#include <QStringList>

class LanguageManager;
class QTranslator;

Q_DECLARE_LOGGING_CATEGORY(lcLanguageManager)

class LanguageManagerPrivate : public QObject
{
    Q_OBJECT
public:
    explicit LanguageManagerPrivate(LanguageManager* manager);
    ~LanguageManagerPrivate() override;

    void init(const QStringList& folders, const QString& systemLocale);
    void initializeTranslators(const QStringList& folders);
    // Loads path into a new translator for code unless loaded holds it already. A missing optional
    // file is only noted.
    bool loadTranslation(const QString& code, const QString& path, QStringList& loaded, bool optional);
    void uninstallTranslators();

    // Several translators per code, the most recently added first; children of this object.
    QMultiMap<QString, QTranslator*> translators;
    QList<QTranslator*> installed;
    QString current;
    LanguageManager* const q;
};
