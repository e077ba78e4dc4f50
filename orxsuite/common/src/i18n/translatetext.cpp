/*
 * Turns Qt strings into the UTF-8 C strings that QCoreApplication::translate expects, and returns
 * its translation.
 */
#include "i18n/translatetext.h"

#include <QCoreApplication>

QString translateText(const QString& context, const QString& sourceText, const QString& disambiguation, int n)
{
    const QByteArray contextBytes = context.toUtf8();
    const QByteArray sourceBytes = sourceText.toUtf8();
    const QByteArray disambiguationBytes = disambiguation.toUtf8();
    // The byte arrays live until the return, so their pointers stay valid during the call; an
    // empty disambiguation is passed as null.
    return QCoreApplication::translate(contextBytes.constData(), sourceBytes.constData(),
                                       disambiguation.isEmpty() ? nullptr : disambiguationBytes.constData(),
                                       n);
}
