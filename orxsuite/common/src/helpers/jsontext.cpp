/*
 * Refuses JSON texts in which an object repeats a key, and leaves everything else to Qt's parser.
 * hasRepeatedKey walks the bytes once with a stack of levels; each object level records the keys
 * seen and whether the next string is a key. scanString skips or decodes string bodies so that
 * braces, brackets and commas inside strings are not taken as structure. parse runs the check
 * first and reports the first repeat as IllegalValue at its offset.
 */
#include "helpers/jsontext.h"

#include <cstring>
#include <vector>

#include <QSet>
#include <QString>

namespace {

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Moves i from an opening quote to its closing quote (or the end); decodes the text into
// decoded when it is given.
void scanString(const char* p, int n, int& i, QString* decoded)
{
    // chunk marks the start of an unescaped run, which flush copies in one piece.
    int chunk = ++i;
    const auto flush = [&](int end) {
        if (decoded && end > chunk)
            decoded->append(QString::fromUtf8(p + chunk, end - chunk));
    };
    while (i < n && p[i] != '"') {
        if (p[i] != '\\') {
            ++i;
            continue;
        }
        flush(i);
        ++i;
        // A backslash as the last byte ends the scan with i equal to n.
        if (i >= n)
            break;
        const char escape = p[i++];
        // Without decoding, only the escaped character is skipped, so \" does not close the
        // string.
        if (!decoded) {
            chunk = i;
            continue;
        }
        if (escape == 'u') {
            int unit = 0;
            int digits = 0;
            for (; digits < 4 && i < n && hexValue(p[i]) >= 0; ++digits, ++i)
                unit = unit * 16 + hexValue(p[i]);
            decoded->append(QChar(ushort(unit)));
        } else {
            static const char from[] = "bfnrt";
            static const char to[] = "\b\f\n\r\t";
            // The zero check stops strchr from matching the terminator of from; unknown escapes
            // such as \/ or \" append the character itself.
            const char* found = escape ? strchr(from, escape) : nullptr;
            decoded->append(QLatin1Char(found ? to[found - from] : escape));
        }
        chunk = i;
    }
    // i is left on the closing quote, and the caller's ++i steps past it.
    flush(i);
}

} // namespace

bool JsonText::hasRepeatedKey(const QByteArray& text, int* offset)
{
    struct Level
    {
        bool object = false;
        bool expectKey = false;
        QSet<QString> keys;
    };
    std::vector<Level> levels;
    const char* p = text.constData();
    const int n = text.size();
    for (int i = 0; i < n; ++i) {
        switch (p[i]) {
        case '{':
            levels.push_back({true, true, {}});
            break;
        case '[':
            levels.push_back({false, false, {}});
            break;
        case '}':
        case ']':
            // A closer with an empty stack is ignored.
            if (!levels.empty())
                levels.pop_back();
            break;
        case ',':
            if (!levels.empty() && levels.back().object)
                levels.back().expectKey = true;
            break;
        case '"': {
            const int start = i;
            // Strings outside objects or in value position are only skipped, so values are never
            // taken as keys.
            Level* level = levels.empty() ? nullptr : &levels.back();
            if (!level || !level->object || !level->expectKey) {
                scanString(p, n, i, nullptr);
                break;
            }
            QString key;
            scanString(p, n, i, &key);
            level->expectKey = false;
            if (level->keys.contains(key)) {
                if (offset)
                    *offset = start;
                return true;
            }
            level->keys.insert(key);
            break;
        }
        default:
            break;
        }
    }
    return false;
}

QJsonDocument JsonText::parse(const QByteArray& text, QJsonParseError* error)
{
    int offset = 0;
    if (hasRepeatedKey(text, &offset)) {
        if (error) {
            // Qt's parser never runs on such a text.
            error->error = QJsonParseError::IllegalValue;
            error->offset = offset;
        }
        return QJsonDocument();
    }
    return QJsonDocument::fromJson(text, error);
}
