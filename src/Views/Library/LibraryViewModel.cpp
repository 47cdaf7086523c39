#include "Views/Library/LibraryViewModel.h"

#include "Views/Library/CaptureActions.h"

#include "Models/Store.h"
#include "Platform/Console.h"
#include "Platform/FileLogger.h"
#include "Platform/Text.h"
#include "Platform/WorkerTask.h"
#include "Search/HybridSearch.h"
#include "Search/LocalEmbedder.h"
#include "Services/NotificationService.h"
#include "Services/Provider.h"
#include "Services/ProviderEvents.h"

#include <QDesktopServices>
#include <QElapsedTimer>
#include <QThreadPool>

namespace {

// A worker's result once it is there, or what it threw.
template<typename T>
struct Settled {
    std::optional<T> value;
    std::exception_ptr error;
};

// The result is moved out of the worker, never copied: a pass over a large
// library carries a row per capture, and copying (then dropping) them would
// cost the main thread a few milliseconds per 100,000.
template<typename T>
QCoro::Task<Settled<T>> settle(QCoro::Task<T> work)
{
    Settled<T> out;
    try {
        // What the worker threw is rethrown here.
        out.value.emplace(co_await std::move(work));
    } catch (...) {
        out.error = std::current_exception();
    }
    co_return std::move(out);
}

} // namespace

QString LibraryViewModel::errorText(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
    }
    return QStringLiteral("unknown error");
}

namespace {

const QString keywordMethod = QStringLiteral("BM25");
const QString hybridMethod = QStringLiteral("RRF(BM25+dense)");

} // namespace

struct LibraryViewModel::Pass {
    QString method;
    bool superseded = false;
    std::optional<QString> tag;
    bool tagHeld = true; // some capture of the library carries the tag
    CaptureListDiff::Rows rows;
    std::vector<CaptureListDiff::Step> steps;
    quint64 baseVersion = 0;

    Pass() = default;
    Pass(Pass &&) = default;
    Pass &operator=(Pass &&) = default;
    // Never copied: see settle().
    Pass(const Pass &) = delete;
    Pass &operator=(const Pass &) = delete;
    // A pass dropped with its rows (superseded after it was handed over, say)
    // lets them go on a pool thread: a blank query's rows are the whole library.
    ~Pass()
    {
        if (!rows.empty())
            QThreadPool::globalInstance()->start([doomed = std::move(rows)] {});
    }
};

QThreadPool &LibraryViewModel::searchThreads()
{
    static QThreadPool *pool = [] {
        auto *p = new QThreadPool;
        p->setMaxThreadCount(2);
        return p;
    }();
    return *pool;
}

QString LibraryViewModel::rawValue(ViewMode mode)
{
    return mode == ViewMode::editorial ? QStringLiteral("Editorial") : QStringLiteral("Canvas");
}

LibraryViewModel::LibraryViewModel(QObject *parent) : QObject(parent)
{
    m_debounceTimer.setSingleShot(true);
    m_debounceTimer.setTimerType(Qt::PreciseTimer);
    m_debounceTimer.setInterval(queryDebounce);
    connect(&m_debounceTimer, &QTimer::timeout, this, &LibraryViewModel::deliverDebouncedQuery);

    m_tagsTimer.setSingleShot(true);
    m_tagsTimer.setTimerType(Qt::PreciseTimer);
    m_tagsTimer.setInterval(tagRefreshDebounce);
    connect(&m_tagsTimer, &QTimer::timeout, this, [this] {
        if (m_store)
            refreshTags(*m_store);
    });

    m_keyHUDTimer.setSingleShot(true);
    m_keyHUDTimer.setTimerType(Qt::PreciseTimer);
    m_keyHUDTimer.setInterval(keyHUDDuration);
    connect(&m_keyHUDTimer, &QTimer::timeout, this, [this] { setKeyHUDSymbol(std::nullopt); });

    setSearchFunction({});
    connect(&ProviderEvents::shared(), &ProviderEvents::changed, this, &LibraryViewModel::refreshNoAIBanner);
    refreshNoAIBanner();
}

void LibraryViewModel::setSearchFunction(SearchFunction search)
{
    if (!search)
        search = [](const QString &query, const QueryVector &vector, const CaptureSnapshot &snapshot,
                    HybridSearch::FullTextMemo &memo) {
            return HybridSearch::search(query, vector, snapshot, {}, HybridSearch::PoolSource(&Database::pool), &memo);
        };
    m_search = std::move(search);
}

LibraryViewModel::~LibraryViewModel()
{
    // Workers still running find a newer generation and publish nothing.
    ++*m_searchGeneration;
}

Store &LibraryViewModel::store() const
{
    return m_store ? *m_store : Store::shared();
}

Embedder &LibraryViewModel::embedder() const
{
    return m_embedder ? *m_embedder : static_cast<Embedder &>(LocalEmbedder::shared());
}

// ---- state ----

void LibraryViewModel::setQuery(const QString &query)
{
    if (query == m_query)
        return;
    m_query = query;
    emit queryChanged();
    if (m_store)
        m_debounceTimer.start();
    m_ask.libraryQueryChanged();
}

void LibraryViewModel::setDebouncedQuery(const QString &query)
{
    m_debouncedQuery = query;
    emit debouncedQueryChanged(); // also for an equal value: the search runs again
}

void LibraryViewModel::deliverDebouncedQuery()
{
    if (m_lastDelivered == m_query)
        return;
    m_lastDelivered = m_query;
    setDebouncedQuery(m_query);
}

void LibraryViewModel::setQueryEmbedding(QueryVector vector)
{
    const bool had = m_queryEmbedding.has_value();
    m_queryEmbedding = std::move(vector);
    if (had || m_queryEmbedding)
        emit queryEmbeddingChanged();
}

QStringList LibraryViewModel::selectionList() const
{
    QStringList out;
    for (const QUuid &id : m_selection)
        out.append(id.toString(QUuid::WithoutBraces));
    out.sort();
    return out;
}

void LibraryViewModel::setSelection(QSet<QUuid> selection)
{
    if (selection == m_selection)
        return;
    m_selection = std::move(selection);
    emit selectionChanged();
}

void LibraryViewModel::setActiveTag(std::optional<QString> tag)
{
    if (tag == m_activeTag)
        return;
    m_activeTag = std::move(tag);
    m_activeTagHeld = false;
    emit activeTagChanged();
}

void LibraryViewModel::setViewMode(ViewMode mode)
{
    if (mode == m_viewMode)
        return;
    m_viewMode = mode;
    // The card list is off screen on the canvas: no card keeps the keyboard focus.
    if (m_viewMode != ViewMode::editorial)
        setKeyboardIndex(std::nullopt);
    emit viewModeChanged();
}

void LibraryViewModel::setExpandedCaptureID(std::optional<QUuid> id)
{
    if (id == m_expandedCaptureID)
        return;
    m_expandedCaptureID = id;
    emit expandedCaptureIDChanged();
}

QString LibraryViewModel::expandedCaptureIDText() const
{
    return m_expandedCaptureID ? m_expandedCaptureID->toString(QUuid::WithoutBraces) : QString();
}

void LibraryViewModel::setExpandedCaptureIDText(const QString &id)
{
    const QUuid parsed(id);
    setExpandedCaptureID(id.isEmpty() || parsed.isNull() ? std::nullopt : std::optional(parsed));
}

void LibraryViewModel::setSidebarExpanded(bool expanded)
{
    if (expanded == m_sidebarExpanded)
        return;
    m_sidebarExpanded = expanded;
    emit sidebarExpandedChanged();
}

void LibraryViewModel::setKeyboardIndex(std::optional<int> index)
{
    if (index == m_keyboardIndex)
        return;
    m_keyboardIndex = index;
    emit keyboardIndexChanged();
}

void LibraryViewModel::setKeyHUDSymbol(std::optional<QString> symbol)
{
    if (symbol == m_keyHUDSymbol)
        return;
    m_keyHUDSymbol = std::move(symbol);
    emit keyHUDSymbolChanged();
}

void LibraryViewModel::setCachedTags(const QStringList &tags)
{
    if (tags == m_cachedTags)
        return;
    m_cachedTags = tags;
    emit cachedTagsChanged();
}

void LibraryViewModel::setNoAIBanner(bool shown, const QString &keyReadError, bool noKeyring)
{
    if (shown == m_noAIBanner && keyReadError == m_keyReadError && noKeyring == m_noKeyring)
        return;
    m_noAIBanner = shown;
    m_keyReadError = keyReadError;
    m_noKeyring = noKeyring;
    emit noAIBannerChanged();
}

void LibraryViewModel::refreshNoAIBanner()
{
    const Provider provider = Provider::current();
    const quint64 generation = ++m_bannerGeneration;
    if (!provider.needsKey()) {
        setNoAIBanner(false);
        return;
    }
    readKeyForBanner(generation, provider);
}

QCoro::Task<void> LibraryViewModel::readKeyForBanner(quint64 generation, Provider provider)
{
    const QPointer<LibraryViewModel> self(this);
    auto reading = provider.readAPIKeyAsync();
    const KeyRead read = co_await reading;
    // A newer provider or key decides, whichever read answers first.
    if (!self || self->m_bannerGeneration != generation)
        co_return;
    // A key store that could not be read says nothing about the key. One that
    // is not there at all is named as such; the key store logs its technical reason.
    if (read.noKeyring())
        self->setNoAIBanner(false, QStringLiteral("Saving an API key needs a keyring service: start GNOME Keyring or KWallet."),
                            true);
    else if (read.status == KeyRead::failed)
        self->setNoAIBanner(false, QStringLiteral("Couldn't read the saved key: %1").arg(read.error));
    else
        self->setNoAIBanner(LibraryRules::noAIBannerShown(provider, read.value()));
}

// ---- search ----

void LibraryViewModel::bindSearchTo(QObject *store)
{
    auto *given = qobject_cast<Store *>(store);
    bindSearch(given ? *given : Store::shared());
}

void LibraryViewModel::bindSearch(Store &store)
{
    for (const auto &connection : std::as_const(m_subscriptions))
        disconnect(connection);
    m_subscriptions.clear();
    m_store = &store;

    // Query: the current text comes through the debounce once more, then each settled change.
    m_lastDelivered.reset();
    m_debounceTimer.start();

    // Results: the debounced query, the tag and the store's list, each change at once.
    const auto search = [this] {
        if (m_store)
            runSearch(m_debouncedQuery, m_activeTag, *m_store);
    };
    m_subscriptions << connect(this, &LibraryViewModel::debouncedQueryChanged, this, search);
    m_subscriptions << connect(this, &LibraryViewModel::activeTagChanged, this, search);
    m_subscriptions << connect(&store, &Store::capturesChanged, this, search);
    // Tags: the store's changes, 100 ms after the last of a burst.
    m_subscriptions << connect(&store, &Store::capturesChanged, this, [this] { m_tagsTimer.start(); });
    m_tagsTimer.start();

    search();
}

void LibraryViewModel::runSearch(const QString &query, const std::optional<QString> &tag, Store &store)
{
    m_store = &store;
    ++m_searchCount;
    const quint64 generation = ++*m_searchGeneration;
    // Whether any capture has a vector: the first one found answers it.
    const std::shared_ptr<const CaptureSnapshot> snapshot = store.snapshot();
    bool hasEmbeddings = false;
    for (size_t i = 0; i < snapshot->size() && !hasEmbeddings; ++i)
        hasEmbeddings = snapshot->hasEmbedding(i);
    searchTask(generation, query, tag, hasEmbeddings);
}

QStringList LibraryViewModel::searchTrace(const QString &method, const QString &query, const std::optional<QString> &tag,
                                          bool hasEmbeddings, const std::vector<SharedCapture> &results, qint64 searchMs,
                                          std::optional<qint64> embeddingMs)
{
    QString first = QStringLiteral("🔎 [") + method + QStringLiteral("] q=\"") + query + u'"';
    if (tag)
        first += QStringLiteral(" tag=") + *tag;
    first += QStringLiteral(" hits=%1 took=%2ms").arg(results.size()).arg(searchMs);
    if (embeddingMs)
        first += QStringLiteral(" embed=%1ms").arg(*embeddingMs);
    if (!hasEmbeddings)
        first += QStringLiteral(" (no embeddings)");
    QStringList lines{first};
    for (size_t i = 0; i < results.size() && i < 10; ++i) {
        const Capture &c = *results[i];
        lines << QStringLiteral("   %1. [").arg(i + 1) + c.sourceLabel().value_or(QStringLiteral("—")) + QStringLiteral("] ")
                     + Text::graphemePrefix(c.displayTitle(), 80);
    }
    if (results.empty())
        lines << QStringLiteral("   (no results)");
    return lines;
}

QCoro::Task<void> LibraryViewModel::searchTask(quint64 generation, QString query, std::optional<QString> tag,
                                               bool hasEmbeddings)
{
    const QPointer<LibraryViewModel> self(this);
    const auto current = m_searchGeneration;
    const QString trimmed = Text::trimmed(query);

    // Each pass reads the store's list as it stands when the pass starts, and
    // compares its results with the rows shown, off the main thread.
    // The keyword pass's full-text ranking serves the pass with the vector too:
    // the same query over the same index (a change to the library starts a new search).
    const auto memo = std::make_shared<HybridSearch::FullTextMemo>();
    const auto startPass = [&](QueryVector vector, const QString &method, std::optional<qint64> embeddingMs) {
        return runOnWorker(searchThreads(), [search = m_search, snapshot = store().snapshot(), base = m_results.sharedRows(), memo,
                                             baseVersion = m_results.rowsVersion(), trimmed, tag, vector = std::move(vector), method,
                                             hasEmbeddings, embeddingMs, generation, current]() mutable {
            Pass pass;
            pass.method = method;
            pass.baseVersion = baseVersion;
            QElapsedTimer timer;
            timer.start();
            // The whole library is searched and the tag keeps what it holds of the
            // results, so a filter never changes how the others rank.
            std::vector<size_t> positions = search(trimmed, vector, *snapshot, *memo);
            if (tag) {
                std::erase_if(positions, [&](size_t position) { return !snapshot->at(position).tags.contains(*tag); });
                pass.tag = tag;
                pass.tagHeld = !positions.empty() || snapshot->tags().contains(*tag);
            }
            pass.rows.reserve(positions.size());
            for (size_t position : positions)
                pass.rows.push_back(snapshot->shared(position));
            const qint64 elapsed = timer.elapsed();
            if (current->load() != generation) {
                pass.superseded = true;
                pass.rows = {};
                return pass;
            }
            if (!trimmed.isEmpty()) {
                for (const QString &line : searchTrace(method, trimmed, tag, hasEmbeddings, pass.rows, elapsed, embeddingMs))
                    Console::print(line);
            }
            pass.steps = CaptureListDiff::steps(*base, pass.rows);
            base.reset();
            return pass;
        });
    };

    auto keywordPass = settle(startPass(std::nullopt, keywordMethod, std::nullopt));
    Settled<Pass> keyword = co_await keywordPass;
    if (!self || current->load() != generation || searchFailed(keyword.error))
        co_return;
    if (keyword.value->superseded || !publishPass(*keyword.value))
        co_return;

    if (trimmed.isEmpty() || !hasEmbeddings) {
        setQueryEmbedding(std::nullopt);
        co_return;
    }

    QElapsedTimer embedTimer;
    embedTimer.start();
    std::vector<float> vector;
    try {
        auto embedding = embedder().embed(trimmed);
        vector = co_await embedding;
    } catch (...) {
        co_return; // not ready or failed: the keyword results stay
    }
    if (!self || vector.empty() || current->load() != generation)
        co_return;
    const qint64 embeddingMs = embedTimer.elapsed();

    auto hybridPass = settle(startPass(vector, hybridMethod, embeddingMs));
    Settled<Pass> hybrid = co_await hybridPass;
    if (!self || current->load() != generation || searchFailed(hybrid.error) || hybrid.value->superseded)
        co_return;
    setQueryEmbedding(std::move(vector));
    publishPass(*hybrid.value);
}

bool LibraryViewModel::publishPass(Pass &pass)
{
    if (pass.tag && pass.tag == m_activeTag) {
        // The filter's tag left the library (its last capture was deleted or
        // retagged): the filter goes, rather than leave "No matches" with no
        // tag in the sidebar to clear it. The search without it follows.
        if (!pass.tagHeld && m_activeTagHeld && !m_subscriptions.isEmpty()) {
            setActiveTag(std::nullopt);
            return false;
        }
        m_activeTagHeld = pass.tagHeld;
    }
    m_results.applySteps(pass.baseVersion, pass.steps, std::move(pass.rows));
    emit resultsPublished(pass.method);
    return true;
}

bool LibraryViewModel::searchFailed(const std::exception_ptr &error)
{
    if (!error)
        return false;
    FileLogger::log(QStringLiteral("🔎 search failed: ") + errorText(error));
    NotificationService::shared().show(QStringLiteral("search-failed"),
                                       QStringLiteral("Couldn't search the library. Please try again."));
    return true;
}

void LibraryViewModel::refreshTags(Store &store)
{
    const QPointer<LibraryViewModel> self(this);
    const quint64 generation = ++m_tagsGeneration;
    auto listing = runOnWorker(searchThreads(), [snapshot = store.snapshot()] { return Store::allTags(*snapshot); });
    auto watcher = [](QPointer<LibraryViewModel> self, quint64 generation, QCoro::Task<QStringList> listing) -> QCoro::Task<void> {
        auto settling = settle(std::move(listing));
        const Settled<QStringList> tags = co_await settling;
        if (tags.error) {
            // The tags shown stay until the next refresh.
            FileLogger::log(QStringLiteral("🏷️ tag list failed: ") + errorText(tags.error));
            co_return;
        }
        if (self && self->m_tagsGeneration == generation)
            self->setCachedTags(*tags.value);
    };
    watcher(self, generation, std::move(listing));
}

void LibraryViewModel::toggleSelection(const QUuid &id)
{
    QSet<QUuid> next = m_selection;
    if (!next.remove(id))
        next.insert(id);
    setSelection(std::move(next));
}

void LibraryViewModel::toggleSelection(const QString &id)
{
    toggleSelection(QUuid(id));
}

void LibraryViewModel::flashKeyHUD(const QString &symbol)
{
    setKeyHUDSymbol(symbol);
    m_keyHUDTimer.start(); // each flash restarts the period; only the last one hides the HUD
}

// ---- keys ----

bool LibraryViewModel::handleKey(LibraryRules::NavKey key, bool inLibraryWindow, bool editingText,
                                 const std::function<void(const QUrl &)> &openLink)
{
    // Only the card list walks with the keys; on the canvas nothing unseen changes.
    if (m_viewMode != ViewMode::editorial)
        return false;
    LibraryRules::NavContext context;
    context.inLibraryWindow = inLibraryWindow;
    context.editingText = editingText;
    context.results = &cachedResults();
    context.tags = m_cachedTags;
    const LibraryRules::NavState state{m_keyboardIndex, m_expandedCaptureID, m_activeTag};
    const LibraryRules::NavOutcome outcome = LibraryRules::handleKey(key, state, context);
    if (!outcome.consumed)
        return false;
    setKeyboardIndex(outcome.state.keyboardIndex);
    setExpandedCaptureID(outcome.state.expandedCaptureID);
    setActiveTag(outcome.state.activeTag);
    if (outcome.linkToOpen) {
        if (openLink)
            openLink(*outcome.linkToOpen);
        else
            QDesktopServices::openUrl(*outcome.linkToOpen);
    }
    if (outcome.hudSymbol)
        flashKeyHUD(*outcome.hudSymbol);
    return true;
}

bool LibraryViewModel::handleKeyPress(int qtKey, bool inLibraryWindow, bool editingText)
{
    // Return opens the focused card's link, and only an http(s) one.
    return handleKey(LibraryRules::navKey(qtKey), inLibraryWindow, editingText,
                     [](const QUrl &url) { CaptureCardRules::openLink(url.toString(QUrl::FullyEncoded)); });
}
