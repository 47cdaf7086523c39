#pragma once

#include "Models/StoreSnapshot.h"
#include "Services/AICancellation.h"
#include "Services/AIService.h"
#include "Services/NotificationService.h"
#include "Views/Library/CaptureListModel.h"

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <QtQml/qqmlregistration.h>

#include <QCoroTask>

#include <chrono>
#include <exception>
#include <optional>
#include <vector>

class LibraryViewModel;
class Store;

// The model of the library window's Ask pane: the question asked of the
// library, the captures retrieved for it, the answer as it streams in, the
// sources it cites and the recently asked questions. Part of the library's
// model (LibraryViewModel::ask()): it asks the library's store with the
// library's embedder and search, and writes the question into the search field.
//
// A newer ask supersedes an older one: the older one's requests are aborted
// and its outcome, whenever it comes, is dropped.
class AskViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Ask is part of the library's view model")
    Q_PROPERTY(bool showAsk READ showAsk WRITE setShowAsk NOTIFY showAskChanged)
    Q_PROPERTY(QString streamedAnswer READ streamedAnswer WRITE setStreamedAnswer NOTIFY streamedAnswerChanged)
    Q_PROPERTY(QString askError READ askError WRITE setAskError NOTIFY askErrorChanged)
    Q_PROPERTY(int loadingDots READ loadingDots NOTIFY loadingDotsChanged)
    Q_PROPERTY(CaptureListModel *askSources READ askSourcesModel CONSTANT)
    Q_PROPERTY(QStringList recentQuestions READ recentQuestions WRITE setRecentQuestions NOTIFY recentQuestionsChanged)

public:
    static constexpr std::chrono::milliseconds dotsInterval{400};
    static constexpr int recentQuestionLimit = 10;
    static constexpr int askHitLimit = 10;

    explicit AskViewModel(LibraryViewModel &library, QObject *parent = nullptr);
    ~AskViewModel() override;

    // ---- state ----
    bool showAsk() const { return m_showAsk; }
    void setShowAsk(bool show);
    const QString &streamedAnswer() const { return m_streamedAnswer; }
    void setStreamedAnswer(const QString &text);
    const QString &askError() const { return m_askError; }
    void setAskError(const QString &text);
    int loadingDots() const { return m_loadingDots; }
    CaptureListModel *askSourcesModel() { return &m_askSources; }
    const std::vector<SharedCapture> &askSources() const { return m_askSources.rows(); }
    const QStringList &recentQuestions() const { return m_recentQuestions; }
    void setRecentQuestions(const QStringList &questions);

    // ---- asking ----
    // Asks the question (or the library's query when none is given) of the store's captures.
    void askBrain(const std::optional<QString> &question, Store &store);
    Q_INVOKABLE void ask(const QString &question);
    Q_INVOKABLE void askQuery();
    void saveRecentQuestion(const QString &question);
    Q_INVOKABLE void loadRecentQuestions();
    static bool keywordFallback(const Capture &capture, const QStringList &words);
    // Lower-cased words of four characters or more, split at single blanks.
    static QStringList fallbackWords(const QString &question);
    void stopLoadingDots();
    // The ask runs still in flight (tests wait for zero).
    int runningAsks() const { return m_runningAsks; }
    static QString failureMessage(const std::exception_ptr &error);

    // The library's query changed: a changed search closes the pane, unless
    // the ask itself wrote the question into the search field, which would
    // hide the answer it is about to show.
    void libraryQueryChanged();

signals:
    void showAskChanged();
    void streamedAnswerChanged();
    void askErrorChanged();
    void loadingDotsChanged();
    void recentQuestionsChanged();
    void askFinished();

private:
    QCoro::Task<void> askBrainPipeline(quint64 generation, QPointer<Store> store, QString question,
                                       AICancellation cancellation);
    // `sent`: the captures given to the model as context, in their order.
    void finishAsk(const AIService::AskResult &result, const CaptureListModel::Rows &sent);
    // `topic`: a failed answer is the provider's; a failed retrieval the library's own.
    void failAsk(const std::exception_ptr &error, BannerTopic topic);
    void setLoadingDots(int dots);

    LibraryViewModel &m_library;
    bool m_showAsk = false;
    QString m_streamedAnswer;
    QString m_askError;
    int m_loadingDots = 0;
    CaptureListModel m_askSources;
    QStringList m_recentQuestions;
    QTimer m_dotsTimer;

    // A run whose number is no longer the current one publishes nothing.
    quint64 m_askGeneration = 0;
    AICancellation m_askCancellation;
    int m_runningAsks = 0;
    // While askBrain writes the question into the query, the pane stays.
    bool m_writingQuery = false;
};
