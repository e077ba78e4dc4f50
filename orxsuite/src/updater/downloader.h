#pragma once

#include <memory>

#include <QObject>
#include <QString>

class DownloaderPrivate;
class QNetworkAccessManager;

// Fetches the setup, hashes it with SHA-256 while it streams into a file in the target folder,
// and keeps the file only when the hash matches the expected checksum. A file of that name that
// already matches is taken without a download. Once a setup is verified, every other file in
// the folder (older setups) is removed.
class Downloader : public QObject
{
    Q_OBJECT
public:
    Downloader(const QString& url, const QString& checksum, const QString& path,
               QNetworkAccessManager* manager, QObject* parent = nullptr);
    ~Downloader() override;

    static constexpr int defaultTransferTimeoutMs = 60000;
    // The largest setup taken by default (a build setting); a larger one fails the download.
    static qint64 defaultMaxSize();
    void setMaxSize(qint64 bytes);
    // A download that transfers nothing for this long fails.
    void setTransferTimeout(int ms);

    // The name the file is saved under: the last segment of the URL's path, without the query.
    // Empty when that is no usable name (empty, "." or "..").
    static QString fileNameFor(const QString& url);
    // Whole percent of received of total; -1 when there is none (total unknown or not above 0).
    static int percent(qint64 received, qint64 total);

    // Why the download failed, for the console (the URL in its logged form); empty before a failure.
    QString errorString() const;

public slots:
    void start();

signals:
    void progress(int progress);
    void finished(QString file);
    void error();

private:
    friend class DownloaderPrivate;
    std::unique_ptr<DownloaderPrivate> const d;
};
