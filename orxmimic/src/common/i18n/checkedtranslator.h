#pragma once

#include <QTranslator>

// The translator the language manager loads files with.
class CheckedTranslator : public QTranslator
{
    Q_OBJECT
public:
    explicit CheckedTranslator(QObject* parent = nullptr);

    // The file's translation, or an empty text when it has none; a missing one is not reported.
    QString translate(const char* context, const char* sourceText, const char* disambiguation = nullptr,
                      int n = -1) const override;
};
