#pragma once

#include <QTranslator>

// A translator that reports every text its file has no translation for.
class CheckedTranslator : public QTranslator
{
    Q_OBJECT
public:
    explicit CheckedTranslator(QObject* parent = nullptr);

    QString translate(const char* context, const char* sourceText, const char* disambiguation = nullptr,
                      int n = -1) const override;
};
