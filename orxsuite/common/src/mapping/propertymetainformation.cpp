/*
 * Decodes a property's format descriptor by character position. The first character gives the data
 * type and the next four the access rights per level. Characters six to nine hold a precision
 * field, and characters ten and eleven the widget code. Each query reads the stored text again and
 * returns 0, or unknownWidget for the widget code, when its field cannot be read.
 */
#include "mapping/propertymetainformation.h"

#include <QDebug>
#include <QHash>
#include <QRegularExpression>

namespace {

int accessCode(QChar c)
{
    // Access characters map to 'r' 1, 'w' 2 and 'x' 3; any other character means no access.
    switch (c.unicode()) {
    case 'r':
        return 1;
    case 'w':
        return 2;
    case 'x':
        return 3;
    default:
        return 0;
    }
}

} // namespace

PropertyMetaInformation::PropertyMetaInformation(const QString& descriptor)
    : m_descriptor(descriptor)
{}

int PropertyMetaInformation::dataType() const
{
    if (m_descriptor.isEmpty())
        return 0;
    switch (m_descriptor.at(0).unicode()) {
    case 'd':
        return 1;
    case 'u':
        return 2;
    case 'p':
        return 3;
    case 'x':
        return 4;
    case 'b':
        return 5;
    case 'c':
        return 6;
    case 's':
        return 7;
    case 'T':
        return 8;
    case 't':
        return 9;
    case 'I':
        return 10;
    case 'f':
        return 11;
    case 'F':
        return 12;
    case 'C':
        return 13;
    case 'M':
        return 14;
    default:
        return 0;
    }
}

bool PropertyMetaInformation::isFloat() const
{
    const int type = dataType();
    // The float letters are 'f', 'F' and 'C', and the integer letters are 'd', 'u', 'p' and 't'.
    // Every other letter is neither, so isNumeric is false for it.
    return type == 11 || type == 12 || type == 13;
}

bool PropertyMetaInformation::isInteger() const
{
    const int type = dataType();
    return type == 1 || type == 2 || type == 3 || type == 9;
}

bool PropertyMetaInformation::isNumeric() const
{
    return isFloat() || isInteger();
}

int PropertyMetaInformation::precision() const
{
    if (!isFloat())
        return 0;
    // For "frrrr3.1TS" the field is "3.1T": up to two digits, an optional point, one optional
    // decimal digit, then letters. That gives precision 1. Without a point the result is 0, and
    // because only one decimal digit is read, the precision is at most 9.
    static const QRegularExpression field(QStringLiteral("^(\\d{0,2})(\\.?)(\\d?)[a-zA-Z _]*$"));
    const QRegularExpressionMatch match = field.match(m_descriptor.mid(5, 4));
    if (!match.hasMatch() || match.captured(2).isEmpty())
        return 0;
    return match.captured(3).toInt();
}

int PropertyMetaInformation::accessRight(int level) const
{
    // Five characters are the fewest that hold all four access fields.
    if (m_descriptor.size() <= 4 || level < 0 || level > 3)
        return 0;
    // Position 5 (index 4) holds level 0, position 2 (index 1) level 3.
    return accessCode(m_descriptor.at(4 - level));
}

int PropertyMetaInformation::widgetCode() const
{
    if (m_descriptor.size() <= 10)
        return unknownWidget;
    // Several pairs share a number: "DR", "IM" and "IR" all give 9.
    static const QHash<QString, int> codes{
        {QStringLiteral("TL"), 0},  {QStringLiteral("TI"), 1},  {QStringLiteral("TS"), 2},
        {QStringLiteral("TC"), 3},  {QStringLiteral("LT"), 4},  {QStringLiteral("LL"), 5},
        {QStringLiteral("LP"), 6},  {QStringLiteral("RG"), 7},  {QStringLiteral("RP"), 8},
        {QStringLiteral("DR"), 9},  {QStringLiteral("IM"), 9},  {QStringLiteral("IR"), 9},
        {QStringLiteral("DX"), 10}, {QStringLiteral("DB"), 11}, {QStringLiteral("DO"), 12},
        {QStringLiteral("DC"), 13}, {QStringLiteral("DS"), 14}};
    // The pair is read at indices 9 and 10, which is why at least eleven characters are required
    // above.
    const QString pair = m_descriptor.mid(9, 2);
    const auto it = codes.constFind(pair);
    if (it != codes.cend())
        return it.value();
    // An unknown pair is logged on every call and then reported the same way as an absent one.
    qInfo() << "Unknown widget type recognized: '" << pair << "'.";
    return unknownWidget;
}
