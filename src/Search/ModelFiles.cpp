#include "Search/ModelFiles.h"

#include "Platform/Paths.h"
#include "Platform/Settings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUuid>

#include <QCoroNetworkReply>

#include <algorithm>
#include <memory>

namespace ModelFiles {

namespace {

struct DeleteLater {
    void operator()(QObject *object) const { object->deleteLater(); }
};

QString describe(const QUrl &source)
{
    return QFileInfo(source.path()).fileName();
}

[[noreturn]] void fail(const QString &message)
{
    throw ModelFileError(message.toStdString());
}

// A blank address counts as none: the table's default.
QUrl settingURL(const char *key)
{
    const QString value = Settings::string(QLatin1String(key)).trimmed();
    return QUrl(value.isEmpty() ? Settings::defaultText(key) : value);
}

} // namespace

QUrl vocabularyURL()
{
    return settingURL(SettingKey::vocabularyURL);
}

QUrl modelURL()
{
    const QString override = Settings::string(QLatin1String(SettingKey::modelURL)).trimmed();
    if (!override.isEmpty())
        return QUrl(override);
    QString backend = Settings::string(QLatin1String(SettingKey::backendURL)).trimmed();
    if (backend.isEmpty())
        return QUrl(QLatin1String(defaultModelURL));
    while (backend.endsWith(QLatin1Char('/')))
        backend.chop(1);
    return QUrl(backend + QLatin1String(backendModelPath));
}

Sources currentSources()
{
    const QString folder = Paths::modelsDirectory();
    Sources sources;
    sources.vocabularyURL = vocabularyURL();
    sources.modelURL = modelURL();
    sources.vocabularyPath = folder + QLatin1Char('/') + QLatin1String(vocabularyFileName);
    sources.modelPath = folder + QLatin1Char('/') + QLatin1String(modelFileName);
    return sources;
}

QCoro::Task<void> ensureModelFiles(Sources sources, ProgressHandler setProgress)
{
    for (const QString &path : {sources.vocabularyPath, sources.modelPath}) {
        const QString folder = QFileInfo(path).absolutePath();
        if (!QDir().mkpath(folder))
            fail(QStringLiteral("Could not create the folder “%1”.").arg(folder));
    }

    // Any entry at the path counts: a present file is used as it is.
    if (!QFileInfo::exists(sources.vocabularyPath)) {
        setProgress(0.0);
        // Named first: g++ 12 can destroy temporaries built inside a co_await expression twice.
        auto vocabulary = downloadFile(sources.vocabularyURL, sources.vocabularyPath, sources.idleTimeoutMs);
        co_await vocabulary;
        setProgress(0.05);
    }
    if (QFileInfo::exists(sources.modelPath)) {
        setProgress(1.0);
        co_return;
    }
    // Named first: g++ 12 mishandles temporaries built inside a co_await expression.
    const ProgressHandler onFraction = [setProgress](double fraction) { setProgress(0.05 + 0.95 * fraction); };
    auto model = downloadFileWithProgress(sources.modelURL, sources.modelPath, onFraction, sources.idleTimeoutMs);
    co_await model;
    setProgress(1.0);
}

QCoro::Task<QString> download(QUrl source, QString destination, ProgressHandler onFraction, int idleTimeoutMs)
{
    const QString scheme = source.scheme().toLower();
    if (!source.isValid() || (scheme != QLatin1String("https") && scheme != QLatin1String("http")))
        fail(QStringLiteral("Cannot download %1: only http and https addresses are used.").arg(source.toDisplayString()));

    // The temporary file sits beside its destination, so the final move is a
    // rename on one file system and never a copy that could be cut short.
    const QFileInfo target(destination);
    // clang-format off
    const QString temporary = target.absolutePath() + QStringLiteral("/.%1.%2.download")
                                                          .arg(target.fileName(), QUuid::createUuid().toString(QUuid::WithoutBraces));
    // clang-format on
    QFile file(temporary);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        fail(QStringLiteral("Could not write “%1”: %2").arg(temporary, file.errorString()));

    // The coroutine resumes inside the reply's finished signal: both objects
    // are deleted later, and the handlers below die with `guard`, not with them.
    std::unique_ptr<QNetworkAccessManager, DeleteLater> manager(new QNetworkAccessManager);
    QNetworkRequest request(source);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setTransferTimeout(idleTimeoutMs);
    std::unique_ptr<QNetworkReply, DeleteLater> reply(manager->get(request));
    QObject guard;

    bool writeFailed = false;
    QObject::connect(reply.get(), &QIODevice::readyRead, &guard, [&] {
        const QByteArray chunk = reply->readAll();
        if (!writeFailed && file.write(chunk) != chunk.size()) {
            writeFailed = true;
            reply->abort();
        }
    });
    if (onFraction) {
        QNetworkReply *watched = reply.get();
        QObject::connect(watched, &QNetworkReply::downloadProgress, &guard, [onFraction, watched](qint64 received, qint64 total) {
            // A server that does not announce the size gives no progress (Qt
            // reports one at the end with the received count as the total).
            // A compressed transfer counts decoded bytes against the encoded size: cap at 1.
            if (total > 0 && watched->header(QNetworkRequest::ContentLengthHeader).isValid())
                onFraction(std::min(1.0, double(received) / double(total)));
        });
    }

    co_await reply.get();

    const QByteArray rest = reply->isOpen() ? reply->readAll() : QByteArray();
    if (!writeFailed && file.write(rest) != rest.size())
        writeFailed = true;
    const QString writeError = file.errorString();
    const bool flushed = file.flush();
    file.close();

    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    QString problem;
    if (writeFailed || !flushed)
        problem = QStringLiteral("Could not write %1: %2").arg(describe(source), writeError);
    else if (status != 0 && (status < 200 || status > 299))
        // A stored file is never fetched again, so an error page must never become one.
        problem = QStringLiteral("Download of %1 failed: the server answered HTTP %2.").arg(describe(source)).arg(status);
    else if (reply->error() != QNetworkReply::NoError)
        problem = QStringLiteral("Download of %1 failed: %2").arg(describe(source), reply->errorString());
    else if (status == 0)
        problem = QStringLiteral("Download of %1 failed: the server sent no valid answer.").arg(describe(source));
    if (!problem.isEmpty()) {
        QFile::remove(temporary);
        fail(problem);
    }
    co_return temporary;
}

QCoro::Task<void> downloadFile(QUrl source, QString destination, int idleTimeoutMs)
{
    const ProgressHandler none;
    auto downloading = downloadFileWithProgress(std::move(source), std::move(destination), none, idleTimeoutMs);
    co_await downloading;
}

QCoro::Task<void> downloadFileWithProgress(QUrl source, QString destination, ProgressHandler onFraction, int idleTimeoutMs)
{
    auto downloading = download(std::move(source), destination, std::move(onFraction), idleTimeoutMs);
    const QString temporary = co_await downloading;
    try {
        moveReplacingItem(temporary, destination);
    } catch (...) {
        QFile::remove(temporary);
        throw;
    }
}

void moveReplacingItem(const QString &from, const QString &to)
{
    if (QFileInfo::exists(to) || QFileInfo(to).isSymLink()) {
        QFile existing(to);
        if (!existing.remove())
            fail(QStringLiteral("Could not replace “%1”: %2").arg(to, existing.errorString()));
    }
    QFile file(from);
    if (!file.rename(to))
        fail(QStringLiteral("Could not move the download to “%1”: %2").arg(to, file.errorString()));
}

} // namespace ModelFiles
