#pragma once

// What the ingest's tests share: the real database of the store, the real
// local embedder on the small generated model, the provider stub, a page
// server and an analytics collector, all on 127.0.0.1.
#include "Models/CaptureRecord.h"
#include "Models/DatabaseSetup.h"
#include "Models/Store.h"
#include "Search/LocalEmbedder.h"
#include "Services/Analytics.h"
#include "Platform/FileLogger.h"
#include "Services/Ingest.h"
#include "Services/NotificationService.h"
#include "Services/PageFetcher.h"
#include "support/HttpTestServer.h"
#include "support/ProviderStub.h"
#include "support/SharedLibrary.h"
#include "support/TestFiles.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <memory>

namespace ingest_test {

// A loaded embedder on one of the generated models (kept for the whole process).
// The files are put in place beforehand, so nothing is downloaded. Their
// folder goes at exit; the embedders, which hold the model in memory, stay.
inline LocalEmbedder &embedderOn(const QString &modelFile)
{
    static QTemporaryDir folder;
    QTemporaryDir *dir = &folder;
    static QHash<QString, LocalEmbedder *> loaded;
    if (LocalEmbedder *existing = loaded.value(modelFile))
        return *existing;
    ModelFiles::Sources sources;
    sources.vocabularyURL = QUrl(QStringLiteral("http://127.0.0.1:9/vocab.txt"));
    sources.modelURL = QUrl(QStringLiteral("http://127.0.0.1:9/model.onnx"));
    sources.vocabularyPath = dir->path() + QStringLiteral("/vocab.txt");
    sources.modelPath = dir->path() + u'/' + modelFile;
    QFile::copy(QStringLiteral(QUENLO_TEST_DATA_DIR "/embedder/vocab.txt"), sources.vocabularyPath);
    QFile::copy(QStringLiteral(QUENLO_TEST_DATA_DIR "/embedder/") + modelFile, sources.modelPath);
    auto *embedder = new LocalEmbedder(sources);
    awaitTask(embedder->load());
    loaded.insert(modelFile, embedder);
    return *embedder;
}

inline LocalEmbedder &readyEmbedder()
{
    return embedderOn(QStringLiteral("tiny_embedder.onnx"));
}

// A page whose readable text is the body, with a title and a theme colour when given.
inline QByteArray page(const QString &title, const QString &body, const QString &themeColor = {})
{
    QString head = title.isEmpty() ? QString() : QStringLiteral("<title>") + title + QStringLiteral("</title>");
    if (!themeColor.isEmpty())
        head += QStringLiteral("<meta name=\"theme-color\" content=\"") + themeColor + QStringLiteral("\">");
    return (QStringLiteral("<html><head>") + head + QStringLiteral("</head><body><article><p>") + body
            + QStringLiteral("</p></article></body></html>"))
        .toUtf8();
}

// Readable prose of about n characters.
inline QString prose(int n, const QString &word = QStringLiteral("pricing"))
{
    QString text;
    while (text.size() < n)
        text += word + QStringLiteral(" tiers anchor what buyers expect to pay. ");
    return text.left(n);
}

class IngestEnvironment : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        Store::shared(); // sets up the database in the test's temporary home
        readyEmbedder();
    }

    void SetUp() override
    {
        emptySharedLibrary();
        resetProviderEnvironment();
        stub.install();
        Provider::setCurrent(Provider::openai);
        ASSERT_TRUE(Provider(Provider::openai).setAPIKey(QStringLiteral("sk-test-key")));
        Ingest::limits() = Ingest::Limits{3.0, 3.0, 3.0, 3.0};
        Ingest::setEmbedder(&readyEmbedder());
        analytics.route("POST", "/capture", HttpResponse::json(200, "{}"));
        AnalyticsClient::shared().configure(QStringLiteral("test-token"), analytics.url(QStringLiteral("/capture")));
        NotificationService::shared().clear();
    }

    void TearDown() override
    {
        waitUntil([] { return AnalyticsClient::shared().pendingCount() == 0; });
        AnalyticsClient::shared().configure({}, {});
        Ingest::setEmbedder(nullptr);
        Ingest::limits() = {};
        Ingest::fetchConfiguration() = {};
    }

    static Capture insert(Capture capture)
    {
        Database::pool()->write([&](Connection &db) { CaptureRecord::insert(db, capture); });
        return capture;
    }
    static Capture stored(const QUuid &id)
    {
        const auto row = Database::pool()->read([&](Connection &db) { return CaptureRecord::fetchOne(db, id); });
        EXPECT_TRUE(row.has_value());
        return row.value_or(Capture());
    }
    static Capture link(const QString &url)
    {
        Capture c(url, Capture::Kind::url, url);
        return c;
    }

    // The product events sent so far, each with its properties.
    QList<QPair<QString, QJsonObject>> events()
    {
        waitUntil([] { return AnalyticsClient::shared().pendingCount() == 0; });
        QList<QPair<QString, QJsonObject>> out;
        for (const HttpRequest &r : analytics.requests()) {
            const QJsonObject o = QJsonDocument::fromJson(r.body).object();
            const QString name = o.value(QStringLiteral("event")).toString();
            if (name.startsWith(QLatin1String("qu_")))
                out.append({name, o.value(QStringLiteral("properties")).toObject()});
        }
        return out;
    }
    static QString logText()
    {
        FileLogger::flush();
        return QString::fromUtf8(readAll(FileLogger::logFilePath()));
    }
    static std::optional<QString> banner()
    {
        const auto &current = NotificationService::shared().current();
        return current ? std::optional(current->message) : std::nullopt;
    }
    // The user text of every model request, in the order sent: the material.
    QStringList materialsSent() const
    {
        QStringList out;
        for (const HttpRequest &r : stub.requests(Provider::openai, ProviderStub::Kind::chat)) {
            const QJsonArray messages = QJsonDocument::fromJson(r.body).object().value(QStringLiteral("messages")).toArray();
            for (const QJsonValue &m : messages) {
                if (m.toObject().value(QStringLiteral("role")).toString() == QLatin1String("user"))
                    out.append(m.toObject().value(QStringLiteral("content")).toString());
            }
        }
        return out;
    }

    ProviderStub stub;
    HttpTestServer pages;
    HttpTestServer analytics;
};

} // namespace ingest_test
