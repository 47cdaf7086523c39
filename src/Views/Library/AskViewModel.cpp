/*
 * Takes a question through the library to an answer. askBrain() resets the pane and starts a
 * coroutine that embeds the question, searches a snapshot on a worker thread, gives the hits that
 * have a principle to the AI service and shows the text as it arrives; finishAsk() or failAsk()
 * then closes the run. Each run carries a generation number that is compared after every wait, so
 * a run overtaken by a newer ask, or one that outlives the model or the store, ends without
 * publishing a result.
 */
#include "Views/Library/AskViewModel.h"

#include "Views/Library/LibraryViewModel.h"

#include "Models/Store.h"
#include "Platform/FileLogger.h"
#include "Platform/Settings.h"
#include "Platform/Text.h"
#include "Platform/WorkerTask.h"
#include "Search/LocalEmbedder.h"
#include "Services/AIError.h"
#include "Services/Analytics.h"
#include "Services/NotificationService.h"
#include "Services/Provider.h"

#include <QUuid>

#include <algorithm>

AskViewModel::AskViewModel(LibraryViewModel &library, QObject *parent) : QObject(parent), m_library(library)
{
    // Qt's default coarse timer may be off by about 5 percent of the interval; the precise one
    // keeps the dots even.
    m_dotsTimer.setTimerType(Qt::PreciseTimer);
    m_dotsTimer.setInterval(dotsInterval);
    // Cycles 1, 2, 3 and back to 1 (3 % 3 + 1); 0 is left to stopLoadingDots() and means no dots.
    connect(&m_dotsTimer, &QTimer::timeout, this, [this] { setLoadingDots(m_loadingDots % 3 + 1); });
}

AskViewModel::~AskViewModel()
{
    // The ask in flight is aborted; its outcome finds this model gone and publishes nothing.
    m_askCancellation.cancel();
}

// ---- state ----

void AskViewModel::setShowAsk(bool show)
{
    // An unchanged value emits nothing, here and in the setters below, so bindings are not
    // evaluated again for the same state.
    if (show == m_showAsk)
        return;
    m_showAsk = show;
    emit showAskChanged();
}

void AskViewModel::setStreamedAnswer(const QString &text)
{
    if (text == m_streamedAnswer)
        return;
    m_streamedAnswer = text;
    emit streamedAnswerChanged();
}

void AskViewModel::setAskError(const QString &text)
{
    if (text == m_askError)
        return;
    m_askError = text;
    emit askErrorChanged();
}

void AskViewModel::setLoadingDots(int dots)
{
    if (dots == m_loadingDots)
        return;
    m_loadingDots = dots;
    emit loadingDotsChanged();
}

void AskViewModel::setRecentQuestions(const QStringList &questions)
{
    if (questions == m_recentQuestions)
        return;
    m_recentQuestions = questions;
    emit recentQuestionsChanged();
}

void AskViewModel::libraryQueryChanged()
{
    if (!m_writingQuery && m_showAsk) {
        setShowAsk(false);
        setStreamedAnswer(QString());
    }
}

// ---- asking ----

void AskViewModel::ask(const QString &question)
{
    askBrain(question, m_library.store());
}

void AskViewModel::askQuery()
{
    askBrain(std::nullopt, m_library.store());
}

void AskViewModel::askBrain(const std::optional<QString> &question, Store &store)
{
    const QString asked = Text::trimmed(question.value_or(m_library.query()));
    // A blank question returns before anything is touched, so an ask already in flight goes on.
    if (asked.isEmpty())
        return;
    FileLogger::log(QStringLiteral("askBrain START provider=") + Provider::current().rawValue() + QStringLiteral(" q=")
                    + Text::graphemePrefix(asked, 60));
    // The flag is up only during the call, so it covers a change that comes back to
    // libraryQueryChanged() from within setQuery(), not one reported later.
    m_writingQuery = true;
    m_library.setQuery(asked);
    m_writingQuery = false;
    saveRecentQuestion(asked);
    m_askSources.setRows({});
    setStreamedAnswer(QString());
    setAskError(QString());
    setLoadingDots(1);
    setShowAsk(true);
    // Starting a running timer restarts it, so a new ask shows its first dot for the full interval
    // even while an older one was still loading.
    m_dotsTimer.start();

    // The newer ask takes over: the older one's requests are aborted and its
    // outcome, whenever it comes, is dropped.
    m_askCancellation.cancel();
    // The cancelled handle belongs to the older run, so the new one gets its own. The number is
    // raised before the pipeline starts, which makes the older run's next check fail.
    m_askCancellation = AICancellation();
    const quint64 generation = ++m_askGeneration;
    askBrainPipeline(generation, &store, asked, m_askCancellation);
}

void AskViewModel::saveRecentQuestion(const QString &question)
{
    QStringList list = Settings::stringList(SettingKey::recentQuestions).value_or(QStringList());
    // Removing before prepending moves a repeated question to the front instead of listing it
    // twice: asking c again turns a, b, c into c, a, b. The cut then drops the oldest beyond the
    // limit.
    list.removeAll(question);
    list.prepend(question);
    list = list.mid(0, recentQuestionLimit);
    Settings::setStringList(SettingKey::recentQuestions, list);
    setRecentQuestions(list);
}

void AskViewModel::loadRecentQuestions()
{
    setRecentQuestions(Settings::stringList(SettingKey::recentQuestions).value_or(QStringList()));
}

QStringList AskViewModel::fallbackWords(const QString &question)
{
    QStringList words;
    for (const QString &word : question.toLower().split(u' ', Qt::SkipEmptyParts)) {
        // "Where is my Rust book" gives "where", "rust" and "book"; the short words would match
        // nearly any capture.
        if (word.size() >= 4)
            words.append(word);
    }
    return words;
}

bool AskViewModel::keywordFallback(const Capture &capture, const QStringList &words)
{
    // The words come in lower case, so the text is lowered too. One word found in any of the three
    // fields is enough, also inside a longer word: "book" matches "bookmark".
    const QString text = (capture.principle.value_or(QString()) + u' ' + capture.title.value_or(QString()) + u' '
                          + capture.pageTitle.value_or(QString()))
                             .toLower();
    for (const QString &word : words) {
        if (text.contains(word))
            return true;
    }
    return false;
}

void AskViewModel::stopLoadingDots()
{
    m_dotsTimer.stop();
    setLoadingDots(0);
}

// The parameters are taken by value because the coroutine goes on after askBrain() has returned,
// when references to its locals would dangle.
QCoro::Task<void> AskViewModel::askBrainPipeline(quint64 generation, QPointer<Store> store, QString question,
                                                 AICancellation cancellation)
{
    const QPointer<AskViewModel> self(this);
    ++m_runningAsks;
    // Counts the run down on every way out, early co_return and exception included, as the
    // coroutine's locals are destroyed. The model may be gone by then, hence the guarded pointer.
    struct Running {
        QPointer<AskViewModel> self;
        ~Running()
        {
            if (self) {
                --self->m_runningAsks;
                emit self->askFinished();
            }
        }
    } running{self};
    // The model is tested first because the generation is read through it. A false result also
    // means that the store is still there to be used until the next wait.
    const auto superseded = [&] { return !self || self->m_askGeneration != generation || !store; };

    FileLogger::log(QStringLiteral("askBrain embed step"));
    LibraryViewModel::QueryVector vector;
    // Without embedded captures a question vector has nothing to be compared with, so the
    // embedding is skipped. An empty embedding leaves the vector unset as well.
    if (store && store->embeddedCount() > 0) {
        try {
            auto embedding = m_library.embedder().embed(question);
            std::vector<float> values = co_await embedding;
            if (!values.empty())
                vector = std::move(values);
        } catch (...) {
            // Searched without a vector.
        }
    }
    if (superseded())
        co_return;
    FileLogger::log(QStringLiteral("askBrain embed done (%1 dims)").arg(vector ? vector->size() : 0));
    if (vector)
        m_library.setQueryEmbedding(vector);

    // The search and its keyword fallback read only the immutable snapshot: a search thread runs them.
    auto retrieving = runOnWorker(LibraryViewModel::searchThreads(), [search = m_library.searchFunction(),
                                                                      snapshot = store->snapshot(), question, vector] {
        std::vector<SharedCapture> found;
        HybridSearch::FullTextMemo memo; // one search: nothing to carry over
        // The positions are valid for this snapshot only; the shared captures taken from them can
        // be used after the worker is done with it.
        for (size_t position : search(question, vector, *snapshot, memo))
            found.push_back(snapshot->shared(position));
        // The word match steps in only if there was no vector and the search found nothing. It
        // takes the first matches in snapshot order, unranked, and stops at askHitLimit.
        if (!vector && found.empty()) {
            const QStringList words = fallbackWords(question);
            for (size_t i = 0; i < snapshot->size() && found.size() < size_t(askHitLimit) && !words.isEmpty(); ++i) {
                if (keywordFallback(snapshot->at(i), words))
                    found.push_back(snapshot->shared(i));
            }
        }
        return found;
    });
    std::vector<SharedCapture> hits;
    std::exception_ptr retrievalError;
    try {
        hits = co_await retrieving;
    } catch (...) {
        // Kept instead of handled here, so that the superseded() check comes first and an
        // overtaken run's error raises no banner.
        retrievalError = std::current_exception();
    }
    if (superseded())
        co_return;
    if (retrievalError) {
        failAsk(retrievalError, BannerTopic::general);
        co_return;
    }

    // The smaller of the two sizes keeps the end iterator in range: 4 hits give 4, 25 give 10.
    const std::vector<SharedCapture> top(hits.begin(), hits.begin() + qsizetype(std::min(hits.size(), size_t(askHitLimit))));
    // Only captures with a principle go to the model; `sent` keeps them as the store's shared ones.
    CaptureListModel::Rows sent;
    QList<Capture> context;
    QList<QUuid> contextIds;
    for (const SharedCapture &hit : top) {
        if (hit->principle && !hit->principle->isEmpty()) {
            sent.push_back(hit);
            context.append(*hit);
            contextIds.append(hit->id);
        }
    }
    try {
        store->markReferenced(contextIds);
    } catch (...) {
        // A missed reference count is not worth failing the answer for.
    }
    // While the answer streams, all top hits are listed, also those without a principle;
    // finishAsk() narrows them. If none has a principle, the list stays empty.
    m_askSources.setRows(context.isEmpty() ? CaptureListModel::Rows() : top);
    FileLogger::log(QStringLiteral("askBrain context=%1 captures").arg(context.size()));
    Analytics::trackAskSubmitted(context.size());

    auto collected = std::make_shared<QString>();
    AIService::RevealCallback reveal = [self, generation, collected](QString text) -> QCoro::Task<void> {
        *collected = text;
        // The reveal runs while the pipeline is suspended, so it needs its own check of model and
        // generation. Each call replaces the text shown instead of adding to it.
        if (self && self->m_askGeneration == generation)
            self->setStreamedAnswer(text);
        co_return;
    };
    std::exception_ptr failure;
    std::optional<AIService::AskResult> result;
    try {
        auto asking = AIService::askChecked(question, context, reveal, cancellation);
        result = co_await asking;
    } catch (...) {
        failure = std::current_exception();
    }
    if (superseded())
        co_return;
    // The result is filled whenever the wait did not throw, so it can be dereferenced in the else
    // branch.
    if (failure)
        failAsk(failure, BannerTopic::provider);
    else
        finishAsk(*result, sent);
}

void AskViewModel::finishAsk(const AIService::AskResult &result, const CaptureListModel::Rows &sent)
{
    FileLogger::log(QStringLiteral("askBrain SUCCESS citations=%1").arg(result.citations.size()));
    NotificationService::shared().setCurrent(std::nullopt);
    Analytics::trackAskAnswered(Provider::current().rawValue(), result.usedBackend);
    stopLoadingDots();
    // An answer that cites nothing lists what the model was given, and nothing when it
    // was given nothing: a hit that was not sent was not used, however well it matched.
    if (result.citations.isEmpty()) {
        m_askSources.setRows(sent);
        return;
    }
    // The cited captures are the ones sent: show the shared ones, not copies.
    CaptureListModel::Rows sources;
    for (const Capture &cited : result.citations) {
        const auto found = std::find_if(sent.begin(), sent.end(), [&](const SharedCapture &c) { return c->id == cited.id; });
        // Rows follow the order of the citations: with A, B and C sent and C and A cited, the list
        // is C, A. A citation whose id was not sent is shown from its own copy.
        sources.push_back(found != sent.end() ? *found : std::make_shared<const Capture>(cited));
    }
    m_askSources.setRows(std::move(sources));
}

QString AskViewModel::failureMessage(const std::exception_ptr &error)
{
    try {
        // The type of a stored exception can be told only by throwing it again. Anything but an
        // AIError passes the empty handler and gets the general text below.
        std::rethrow_exception(error);
    } catch (const AIError &e) {
        if (e.errorCase() == AIError::Case::noAPIKey)
            return QStringLiteral("Add an API key in Settings to use Ask.");
        return e.text();
    } catch (...) {
    }
    return QStringLiteral("Couldn't reach AI. Please try again.");
}

void AskViewModel::failAsk(const std::exception_ptr &error, BannerTopic topic)
{
    FileLogger::log(QStringLiteral("askBrain ERROR: ") + LibraryViewModel::errorText(error));
    stopLoadingDots();
    setStreamedAnswer(QString());
    m_askSources.setRows({});
    const QString message = failureMessage(error);
    setShowAsk(false);
    // The pane has just been closed, so the message goes out as a notification. A fresh id each
    // time keeps two failures with the same text apart.
    NotificationService::shared().show(QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(), message, topic);
}
