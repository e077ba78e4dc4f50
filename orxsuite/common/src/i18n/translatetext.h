#pragma once

#include <QString>

// QCoreApplication::translate with the texts passed as UTF-8.
QString translateText(const QString& context, const QString& sourceText, const QString& disambiguation = {},
                      int n = -1);
