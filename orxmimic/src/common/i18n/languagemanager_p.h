#pragma once

#include <QList>
#include <QMultiMap>
#include <QObject>
#include <QString>
#include <QStringList>

class LanguageManager;
class QTranslator;

class LanguageManagerPrivate : public QObject
{
    Q_OBJECT
public:
    explicit LanguageManagerPrivate(LanguageManager* q);
    ~LanguageManagerPrivate() override;

    void init(const QStringList& folders);
    void initializeTranslators(const QStringList& folders);
    // Loads one file for the code unless it was loaded before; false when it gives no messages.
    // An optional file that does not exist is only noted.
    bool load(const QString& fileName, const QString& code, QStringList* loaded, bool optional = false);

    // Several per code; for one code the one added last comes first.
    QMultiMap<QString, QTranslator*> translators;
    QList<QTranslator*> installed;
    QString current;
    LanguageManager* const q;
};
