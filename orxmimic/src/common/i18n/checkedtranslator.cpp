/*
 * Forwards every lookup unchanged to QTranslator, so a message the file lacks gives empty text and
 * no report.
 */
#include "i18n/checkedtranslator.h"

CheckedTranslator::CheckedTranslator(QObject* parent)
    : QTranslator(parent)
{}

QString CheckedTranslator::translate(const char* context, const char* sourceText, const char* disambiguation,
                                     int n) const
{
    return QTranslator::translate(context, sourceText, disambiguation, n);
}
