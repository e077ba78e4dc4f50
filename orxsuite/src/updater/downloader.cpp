/*
 * Downloads one setup file into a private folder and accepts it only when its SHA-256 matches the
 * expected hex checksum. start() checks the URL, the file name and the folder, and reuses a
 * matching file already there without downloading. Otherwise the body streams through consume()
 * into a QSaveFile and the hash as it arrives, downloadProgress() enforces the size cap and
 * reports percentages, and replyFinished() reads the rest, compares the hash and commits. Each
 * failure after the manager check goes through fail(); success removes the folder's other files
 * and emits finished() with the saved path.
 */
#include "downloader.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSaveFile>
#include <QUrl>

#include "helpers/logredaction.h"
#include "helpers/systemhelper.h"
#include "helpers/urlpolicy.h"

Q_LOGGING_CATEGORY(lcDownloader, "orx.downloader")

class DownloaderPrivate
{
public:
    DownloaderPrivate(Downloader* q, const QString& url, const QString& path, const QString& checksum,
                      QNetworkAccessManager* manager)
        : url(url)
        , path(path)
        , checksum(checksum)
        , manager(manager)
        , q(q)
        , hash(QCryptographicHash::Sha256)
    {}

    void start();
    void readAvailable();
    void downloadProgress(qint64 received, qint64 total);
    void replyFinished(QNetworkReply* finished);
    // Checks the status, then hashes and writes what arrived; false with failure set.
    bool consume(QNetworkReply* source);
    void fail(const QString& cause);
    QString tooLarge() const { return QStringLiteral("the setup is larger than %1 bytes").arg(maxSize); }
    // Whether the file holds the expected setup.
    bool isVerified(const QString& file) const;
    // Removes every file of the folder but keep.
    void removeOthers(const QString& keep) const;
    void succeed(const QString& file);
    QString loggedUrl() const { return LogRedaction::describe(url.toUtf8()); }

    QString url;
    QString path;
    QString checksum;
    // Not owned here; the QPointer becomes null if the manager is deleted.
    QPointer<QNetworkAccessManager> manager;
    QFileInfo fileName;
    QPointer<QNetworkReply> reply;
    Downloader* q;

    // Fed each chunk just before that chunk is written, so on success it covers exactly the bytes
    // in the file.
    QCryptographicHash hash;
    std::unique_ptr<QSaveFile> file;
    QString failure; // why the running transfer was aborted
    QString errorString; // why the download failed, for the console
    int transferTimeoutMs = Downloader::defaultTransferTimeoutMs;
    // Cap in bytes for the announced size, for the bytes received and for an existing file.
    qint64 maxSize = Downloader::defaultMaxSize();
    // Bytes received so far across all chunks, counted before the cap check.
    qint64 written = 0;
    // Starts at -1 so the first percentage is always logged.
    int lastPercent = -1;
    // Makes start() one-shot: a second call does nothing, even after a failure.
    bool started = false;
};

// Handles every failure after the manager check; errorString keeps the URL only in its redacted
// form.
void DownloaderPrivate::fail(const QString& cause)
{
    // An uncommitted save file removes what it wrote.
    file.reset();
    qCWarning(lcDownloader).noquote()
        << "while downloading " << loggedUrl() << " an error is occured :" << cause;
    errorString = QStringLiteral("%1: %2").arg(loggedUrl(), cause);
    emit q->error();
}

bool DownloaderPrivate::isVerified(const QString& name) const
{
    QFile existing(name);
    // A missing file fails to open, and an oversized one is refused before it is hashed.
    if (existing.size() > maxSize || !existing.open(QIODevice::ReadOnly))
        return false;
    QCryptographicHash fileHash(QCryptographicHash::Sha256);
    if (!fileHash.addData(&existing))
        return false;
    // Hex digests are compared ignoring case, so an upper-case checksum matches Qt's lower-case
    // hex.
    return fileHash.result().toHex().compare(checksum.toUtf8(), Qt::CaseInsensitive) == 0;
}

void DownloaderPrivate::removeOthers(const QString& keep) const
{
    // Covers files only, hidden and system ones included. Subfolders are left alone, and a file
    // that cannot be removed is only logged.
    const QFileInfoList entries = QDir(path).entryInfoList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QFileInfo& entry : entries) {
        if (entry.fileName() == keep)
            continue;
        if (QFile::remove(entry.filePath()))
            qCInfo(lcDownloader).noquote() << "removed the older setup" << entry.filePath();
        else
            qCWarning(lcDownloader).noquote() << "cannot remove the older setup" << entry.filePath();
    }
}

void DownloaderPrivate::succeed(const QString& file)
{
    // Also runs when an existing file was reused, so the folder ends up holding only the verified
    // setup.
    removeOthers(fileName.fileName());
    emit q->finished(file);
}

void DownloaderPrivate::start()
{
    if (started)
        return;
    started = true;
    // No fail() here, because nothing has been opened yet.
    if (!manager) {
        qCWarning(lcDownloader) << "no access manager is available ";
        errorString = QStringLiteral("no access manager is available");
        emit q->error();
        return;
    }
    const QUrl target(url);
    if (!UrlPolicy::isAllowed(target)) {
        fail(QStringLiteral("the URL is refused (https, or http to a loopback host only)"));
        return;
    }
    // The name comes from the URL path, so the download lands in path under that name; see
    // fileNameFor().
    const QString name = Downloader::fileNameFor(url);
    if (name.isEmpty()) {
        fail(QStringLiteral("the URL names no file"));
        return;
    }
    fileName = QFileInfo(name);
    if (!SystemHelper::createPrivateFolder(path)) {
        fail(QStringLiteral("cannot create the folder %1").arg(path));
        return;
    }
    const QString saved = QStringLiteral("%1/%2").arg(path, name);
    // A file that already holds the expected bytes ends the download before any request is sent.
    if (isVerified(saved)) {
        qCInfo(lcDownloader).noquote() << "the setup" << saved << "is already there, no download";
        succeed(saved);
        return;
    }
    // QSaveFile writes to a temporary file and replaces saved only on commit, so a failed download
    // leaves an existing file as it was.
    file = std::make_unique<QSaveFile>(saved);
    if (!file->open(QIODevice::WriteOnly)) {
        fail(QStringLiteral("cannot open %1: %2").arg(file->fileName(), file->errorString()));
        return;
    }
    // Owner read and write only.
    file->setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);

    QNetworkRequest request(target);
    // A 3xx answer then finishes as it is, and consume() refuses its status.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // The network layer aborts a transfer that moves no data for this long.
    request.setTransferTimeout(transferTimeoutMs);
    reply = manager->get(request);
    qCInfo(lcDownloader).noquote() << "start downloading " << loggedUrl();
    QObject::connect(reply, &QNetworkReply::downloadProgress, q,
                     [this](qint64 received, qint64 total) { downloadProgress(received, total); });
    QObject::connect(reply, &QIODevice::readyRead, q, [this]() { readAvailable(); });
    // finished fires for every reply of this manager, which others may share, so replyFinished()
    // keeps only its own. All connections use q as context, so they end when the Downloader is
    // destroyed.
    QObject::connect(manager, &QNetworkAccessManager::finished, q,
                     [this](QNetworkReply* finished) { replyFinished(finished); });
}

bool DownloaderPrivate::consume(QNetworkReply* source)
{
    // Redirects are not followed: the body of a 3xx (or any other non-2xx) answer is no setup.
    const int status = source->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Checked before every chunk, so nothing from a refused answer reaches the file or the hash.
    if (status < 200 || status > 299) {
        failure = QStringLiteral("HTTP status %1").arg(status);
        return false;
    }
    const QByteArray chunk = source->readAll();
    written += chunk.size();
    // Example: with a cap of 100 and chunks of 60 and 50 bytes, written becomes 110 and the second
    // chunk is neither hashed nor written.
    if (written > maxSize) {
        failure = tooLarge();
        return false;
    }
    hash.addData(chunk);
    if (file->write(chunk) != chunk.size()) {
        failure = QStringLiteral("cannot write %1: %2").arg(file->fileName(), file->errorString());
        return false;
    }
    return true;
}

void DownloaderPrivate::readAvailable()
{
    // Once a failure is set, later data is ignored until the aborted reply finishes.
    if (!reply || !failure.isEmpty() || !file)
        return;
    // The abort makes the reply finish with an error; replyFinished() then reports the stored
    // failure, not the abort.
    if (!consume(reply))
        reply->abort();
}

void DownloaderPrivate::downloadProgress(qint64 received, qint64 total)
{
    // An announced size over the cap ends the transfer before it fills the disk.
    if (reply && failure.isEmpty() && total > maxSize) {
        failure = tooLarge();
        reply->abort();
        return;
    }
    // An unknown total (-1) gives -1, and no signal is sent.
    const int p = Downloader::percent(received, total);
    // The body of a refused answer is no progress of the setup.
    if (p < 0 || !reply || !failure.isEmpty())
        return;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status < 200 || status > 299)
        return;
    // progress is emitted on every call, but the log line only when the percentage changed.
    if (p != lastPercent)
        qCInfo(lcDownloader).noquote() << "downloading " << p << " %";
    lastPercent = p;
    emit q->progress(p);
}

void DownloaderPrivate::replyFinished(QNetworkReply* finished)
{
    // Ignores replies of other users of the manager, and this download's reply after the
    // destructor forgot it.
    if (!finished || finished != reply)
        return;
    // Cleared first, so readAvailable() and downloadProgress() no longer act on this reply.
    reply = nullptr;
    finished->deleteLater();

    if (failure.isEmpty() && finished->error() == QNetworkReply::NoError && file)
        consume(finished);
    if (!failure.isEmpty()) {
        fail(failure);
        return;
    }
    if (finished->error() != QNetworkReply::NoError) {
        // The network layer's text may quote the URL with its signed query.
        QString cause = finished->errorString();
        const QString logged = loggedUrl();
        // Replaces each of three spellings of the URL with its redacted form.
        for (const QString& form :
             {finished->url().toString(), finished->url().toString(QUrl::FullyEncoded), url})
            cause.replace(form, logged);
        fail(cause);
        return;
    }

    // The digest of every byte written.
    const QByteArray received = hash.result().toHex();
    if (received.compare(checksum.toUtf8(), Qt::CaseInsensitive) != 0) {
        fail(QStringLiteral("checksum are not same (received: %1; expected: %2)")
                 .arg(QString::fromLatin1(received), checksum));
        return;
    }
    const QString saved = file->fileName();
    // Only here does the setup appear under its final name.
    if (!file->commit()) {
        fail(QStringLiteral("cannot save %1: %2").arg(saved, file->errorString()));
        return;
    }
    // Released after commit, so the Downloader holds no open file.
    file.reset();
    qCInfo(lcDownloader).noquote() << "downloading file " << loggedUrl() << " successfully finished to "
                                   << saved;
    succeed(saved);
}

Downloader::Downloader(const QString& url, const QString& checksum, const QString& path,
                       QNetworkAccessManager* manager, QObject* parent)
    : QObject(parent)
    , d(new DownloaderPrivate(this, url, path, checksum, manager))
{}

Downloader::~Downloader()
{
    // Forgotten before the abort, so its finished signal is ignored.
    if (QNetworkReply* running = d->reply) {
        d->reply = nullptr;
        running->abort();
        running->deleteLater();
    }
}

QString Downloader::errorString() const
{
    return d->errorString;
}

// Read in start(), so it affects only a download that has not started yet.
void Downloader::setTransferTimeout(int ms)
{
    d->transferTimeoutMs = ms;
}

qint64 Downloader::defaultMaxSize()
{
    return ORX_MAX_SETUP_BYTES;
}

void Downloader::setMaxSize(qint64 bytes)
{
    // Read at every chunk and every progress report, so it also applies to a running download.
    d->maxSize = bytes;
}

QString Downloader::fileNameFor(const QString& url)
{
    const QString name = QUrl(url).fileName(QUrl::FullyDecoded);
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..") ||
        name.contains(QLatin1Char('/')) || name.contains(QChar(0)))
        return {};
    return name;
}

int Downloader::percent(qint64 received, qint64 total)
{
    // Returns -1 when the total is unknown or the numbers are inconsistent.
    if (total <= 0 || received < 0 || received > total)
        return -1;
    // Truncated, not rounded: 1 of 3 gives 33, and 1023 of 1024 gives 99.
    return int(float(received) / float(total) * 100.0f);
}

void Downloader::start()
{
    d->start();
}
