/*
 * Captures every log message of the process through a global Qt message handler, keeping each as
 * "category: message" in a mutex-guarded list that all methods read, and searches that list for
 * secrets in their encoded forms. The constructor turns on debug output for all categories and
 * installs the handler; the destructor puts back the previous handler, clears the filter rules and
 * empties the list. Tests call startFunction() from init() and missed() from cleanup(), so each
 * function's expected lines are checked only against what that function logged.
 */
#include "secretlogscan.h"

#include <algorithm>

#include <QLoggingCategory>
#include <QObject>
#include <QMutex>
#include <QRegularExpression>
#include <QTest>
#include <QUrl>

namespace {
// Shared by the handler and the methods; the handler runs in whichever thread logs, hence the
// mutex around every use of captured.
QMutex mutex;
QStringList captured;
QtMessageHandler previous = nullptr;

void capture(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    {
        QMutexLocker locker(&mutex);
        // A message without a category is stored with an empty prefix, as ": text".
        captured.append(QString::fromLatin1(context.category ? context.category : "") + QLatin1String(": ") +
                        message);
    }
    // Forwarded after the lock is released, so the previous handler never runs while the mutex is
    // held.
    if (previous)
        previous(type, context, message);
}
} // namespace

SecretLogScan::SecretLogScan(const QList<ScannedLine>& expected)
    : m_expected(expected)
{
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=true"));
    previous = qInstallMessageHandler(capture);
}

SecretLogScan::~SecretLogScan()
{
    qInstallMessageHandler(previous);
    previous = nullptr;
    // An empty rule string drops the "*.debug=true" rule the constructor set.
    QLoggingCategory::setFilterRules(QString());
    QMutexLocker locker(&mutex);
    captured.clear();
}

QStringList SecretLogScan::lines() const
{
    QMutexLocker locker(&mutex);
    return captured;
}

bool SecretLogScan::contains(const QString& text) const
{
    QMutexLocker locker(&mutex);
    for (const QString& line : qAsConst(captured)) {
        if (line.contains(text))
            return true;
    }
    return false;
}

QStringList SecretLogScan::unknownFunctions(const QObject& test) const
{
    QStringList unknown;
    for (const ScannedLine& line : m_expected) {
        // Test functions are parameterless slots, so "name()" is looked up among the test object's
        // slots; a result below 0 means no such function.
        if (test.metaObject()->indexOfSlot((QByteArray(line.function) + "()").constData()) < 0)
            unknown.append(QLatin1String(line.function));
    }
    return unknown;
}

void SecretLogScan::startFunction()
{
    QMutexLocker locker(&mutex);
    // Marks where the current function's lines begin; missed() reads only from this index on.
    m_firstLine = captured.size();
}

QStringList SecretLogScan::missed() const
{
    const QStringList written = lines().mid(m_firstLine);
    QStringList missing;
    // Only entries for the function now running are checked; each text is searched as a plain
    // substring of the lines written since startFunction().
    for (const ScannedLine& line : m_expected) {
        if (qstrcmp(QTest::currentTestFunction(), line.function) == 0 &&
            written.filter(QLatin1String(line.text)).isEmpty())
            missing.append(QLatin1String(line.text));
    }
    return missing;
}

QStringList SecretLogScan::forms(const QString& secret)
{
    const QByteArray utf8 = secret.toUtf8();
    // For "a b" this gives "a b", "a%20b", standard base64 and unpadded URL-safe base64; the
    // form-encoded "a+b" is appended below.
    QStringList result{
        secret, QString::fromLatin1(QUrl::toPercentEncoding(secret)), QString::fromLatin1(utf8.toBase64()),
        QString::fromLatin1(utf8.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals))};
    result.append(QString::fromLatin1(QUrl::toPercentEncoding(secret, " "))
                      .replace(QLatin1Char(' '), QLatin1Char('+')));
    // A secret made only of unreserved characters is the same plain, percent-encoded and
    // form-encoded, so the copies are dropped.
    result.removeDuplicates();
    return result;
}

QStringList SecretLogScan::leaked(const QStringList& secrets) const
{
    // Base64 runs in the log, decoded, so that a secret inside encoded text is found as well.
    QStringList decoded;
    // Runs of at least 16 characters from either base64 alphabet, with up to two padding signs;
    // each run is decoded with both alphabets and the results are searched as text.
    static const QRegularExpression base64Run(QStringLiteral("[A-Za-z0-9+/_-]{16,}={0,2}"));
    for (const QString& line : lines()) {
        auto it = base64Run.globalMatch(line);
        while (it.hasNext()) {
            const QByteArray run = it.next().captured().toLatin1();
            decoded.append(QString::fromUtf8(QByteArray::fromBase64(run)));
            decoded.append(QString::fromUtf8(QByteArray::fromBase64(run, QByteArray::Base64UrlEncoding)));
        }
    }
    QStringList found;
    for (const QString& secret : secrets) {
        // Skipped, since an empty string is contained in every line.
        if (secret.isEmpty())
            continue;
        const QStringList variants = forms(secret);
        for (const QString& variant : variants) {
            const bool inDecoded = std::any_of(decoded.cbegin(), decoded.cend(),
                                               [&](const QString& text) { return text.contains(secret); });
            if (contains(variant) || inDecoded) {
                // A secret is reported once, whichever of its forms matched first.
                found.append(secret);
                break;
            }
        }
    }
    return found;
}
