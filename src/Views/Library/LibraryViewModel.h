#pragma once

#include "Models/StoreSnapshot.h"
#include "Search/HybridSearch.h"
#include "Services/Provider.h"
#include "Views/Library/AskViewModel.h"
#include "Views/Library/CaptureListModel.h"
#include "Views/Library/LibraryRules.h"

#include <QObject>
#include <QPointer>
#include <QSet>
#include <QStringList>
#include <QTimer>
#include <QUuid>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <QCoroTask>

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class Embedder;
class QThreadPool;
class Store;

// The model of the library window: the search query and its results, the tag
// filter, the selection, the keyboard focus and the key HUD; the Ask pane's
// model is its part `ask`. Lives on the main thread; searches run on worker
// threads over the store's immutable snapshot and only their results are
// published here.
//
// A newer search supersedes an older one: each run carries a generation,
// checked after every stage that waits, so nothing an older run finds can
// overwrite what a newer one shows.
class LibraryViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString query READ query WRITE setQuery NOTIFY queryChanged)
    Q_PROPERTY(QString debouncedQuery READ debouncedQuery NOTIFY debouncedQueryChanged)
    Q_PROPERTY(bool hasQueryEmbedding READ hasQueryEmbedding NOTIFY queryEmbeddingChanged)
    Q_PROPERTY(QStringList selection READ selectionList NOTIFY selectionChanged)
    // Empty text: no tag filter.
    Q_PROPERTY(QString activeTag READ activeTagText WRITE setActiveTagText NOTIFY activeTagChanged)
    Q_PROPERTY(ViewMode viewMode READ viewMode WRITE setViewMode NOTIFY viewModeChanged)
    // Empty text: nothing expanded.
    Q_PROPERTY(QString expandedCaptureID READ expandedCaptureIDText WRITE setExpandedCaptureIDText NOTIFY expandedCaptureIDChanged)
    Q_PROPERTY(bool sidebarExpanded READ sidebarExpanded WRITE setSidebarExpanded NOTIFY sidebarExpandedChanged)
    // -1: no keyboard focus.
    Q_PROPERTY(int keyboardIndex READ keyboardIndexValue WRITE setKeyboardIndexValue NOTIFY keyboardIndexChanged)
    // Empty text: the HUD is hidden.
    Q_PROPERTY(QString keyHUDSymbol READ keyHUDSymbolText NOTIFY keyHUDSymbolChanged)
    Q_PROPERTY(AskViewModel *ask READ ask CONSTANT)
    Q_PROPERTY(CaptureListModel *cachedResults READ resultsModel CONSTANT)
    Q_PROPERTY(QStringList cachedTags READ cachedTags NOTIFY cachedTagsChanged)
    // Whether the no-AI banner shows: the current provider needs a key and none is stored.
    Q_PROPERTY(bool noAIBanner READ noAIBanner NOTIFY noAIBannerChanged)
    // Why the current provider's key could not be read (a locked or absent
    // keyring); empty when it was read. Shown instead of the no-AI banner,
    // which would claim there is no key.
    Q_PROPERTY(QString keyReadError READ keyReadError NOTIFY noAIBannerChanged)
    // Whether the key could not be read because no keyring service runs: the
    // banner then says that one is needed (keyReadError holds its words).
    Q_PROPERTY(bool noKeyring READ noKeyring NOTIFY noAIBannerChanged)

public:
    enum class ViewMode { editorial,
                          canvas };
    Q_ENUM(ViewMode)
    static QString rawValue(ViewMode mode);
    static QList<ViewMode> allViewModes() { return {ViewMode::editorial, ViewMode::canvas}; }

    using QueryVector = std::optional<std::vector<float>>;
    // Positions in the snapshot of the captures that answer a query, best
    // first; the memo carries the full-text ranking from a query's keyword
    // pass to its pass with the vector.
    using SearchFunction = std::function<std::vector<size_t>(const QString &, const QueryVector &, const CaptureSnapshot &,
                                                             HybridSearch::FullTextMemo &)>;

    static constexpr std::chrono::milliseconds queryDebounce{250};
    static constexpr std::chrono::milliseconds tagRefreshDebounce{100};
    static constexpr std::chrono::milliseconds keyHUDDuration{1200};

    explicit LibraryViewModel(QObject *parent = nullptr);
    ~LibraryViewModel() override;

    // The embedder for queries and questions; LocalEmbedder::shared() when none is set.
    void setEmbedder(Embedder *embedder) { m_embedder = embedder; }
    Embedder &embedder() const;
    // The search both the library and Ask run on the search threads; the hybrid search when none is set.
    void setSearchFunction(SearchFunction search);
    const SearchFunction &searchFunction() const { return m_search; }
    // Search passes, tag lists and Ask's retrieval are worked out here, never on the main thread.
    static QThreadPool &searchThreads();
    // What a failed job threw, for the log: the exception's text, or "unknown error".
    static QString errorText(const std::exception_ptr &error);
    // The Ask pane's model.
    AskViewModel *ask() { return &m_ask; }

    // ---- state ----
    const QString &query() const { return m_query; }
    void setQuery(const QString &query);
    const QString &debouncedQuery() const { return m_debouncedQuery; }
    const QueryVector &queryEmbedding() const { return m_queryEmbedding; }
    bool hasQueryEmbedding() const { return m_queryEmbedding.has_value(); }
    void setQueryEmbedding(QueryVector vector);
    Q_INVOKABLE void clearQueryEmbedding() { setQueryEmbedding(std::nullopt); }

    const QSet<QUuid> &selection() const { return m_selection; }
    QStringList selectionList() const;
    void setSelection(QSet<QUuid> selection);
    const std::optional<QString> &activeTag() const { return m_activeTag; }
    void setActiveTag(std::optional<QString> tag);
    QString activeTagText() const { return m_activeTag.value_or(QString()); }
    void setActiveTagText(const QString &tag) { setActiveTag(tag.isEmpty() ? std::nullopt : std::optional(tag)); }
    ViewMode viewMode() const { return m_viewMode; }
    void setViewMode(ViewMode mode);
    const std::optional<QUuid> &expandedCaptureID() const { return m_expandedCaptureID; }
    void setExpandedCaptureID(std::optional<QUuid> id);
    QString expandedCaptureIDText() const;
    void setExpandedCaptureIDText(const QString &id);
    bool sidebarExpanded() const { return m_sidebarExpanded; }
    void setSidebarExpanded(bool expanded);
    const std::optional<int> &keyboardIndex() const { return m_keyboardIndex; }
    void setKeyboardIndex(std::optional<int> index);
    int keyboardIndexValue() const { return m_keyboardIndex.value_or(-1); }
    void setKeyboardIndexValue(int index) { setKeyboardIndex(index < 0 ? std::nullopt : std::optional(index)); }
    const std::optional<QString> &keyHUDSymbol() const { return m_keyHUDSymbol; }
    QString keyHUDSymbolText() const { return m_keyHUDSymbol.value_or(QString()); }
    CaptureListModel *resultsModel() { return &m_results; }
    const std::vector<SharedCapture> &cachedResults() const { return m_results.rows(); }
    const QStringList &cachedTags() const { return m_cachedTags; }
    bool noAIBanner() const { return m_noAIBanner; }
    bool noKeyring() const { return m_noKeyring; }
    const QString &keyReadError() const { return m_keyReadError; }
    // Reads the current provider and, when it needs one, its key without
    // blocking; the banner follows once the key store answers. Runs on
    // creation and whenever the provider or a key changes.
    void refreshNoAIBanner();

    // ---- search ----
    // Wires the debounced query, the tag filter and the store's list to the
    // search, and the store's list to the tag list. Again: replaces the wiring.
    void bindSearch(Store &store);
    // The same for QML: `store` a Store, else the shared store.
    Q_INVOKABLE void bindSearchTo(QObject *store);
    // Supersedes the running search and starts a new one.
    void runSearch(const QString &query, const std::optional<QString> &tag, Store &store);
    // The trace lines of one pass (printed to standard output when the query is not blank).
    static QStringList searchTrace(const QString &method, const QString &query, const std::optional<QString> &tag,
                                   bool hasEmbeddings, const std::vector<SharedCapture> &results, qint64 searchMs,
                                   std::optional<qint64> embeddingMs);
    void refreshTags(Store &store);
    // Searches started so far (runSearch calls), and passes published.
    int searchCount() const { return m_searchCount; }

    Q_INVOKABLE void toggleSelection(const QString &id);
    void toggleSelection(const QUuid &id);
    Q_INVOKABLE void flashKeyHUD(const QString &symbol);

    // ---- keys ----
    // A navigation key of the card list: true when it was taken. Keys of other
    // windows, and keys while a text field is edited, are never taken.
    // `openLink` receives the focused card's link on Return.
    bool handleKey(LibraryRules::NavKey key, bool inLibraryWindow, bool editingText,
                   const std::function<void(const QUrl &)> &openLink = {});
    Q_INVOKABLE bool handleKeyPress(int qtKey, bool inLibraryWindow, bool editingText);

    // The store searches and asks go to (the one bound, else Store::shared()).
    Store &store() const;

signals:
    void queryChanged();
    void debouncedQueryChanged();
    void queryEmbeddingChanged();
    void selectionChanged();
    void activeTagChanged();
    void viewModeChanged();
    void expandedCaptureIDChanged();
    void sidebarExpandedChanged();
    void keyboardIndexChanged();
    void keyHUDSymbolChanged();
    void cachedTagsChanged();
    void noAIBannerChanged();
    // A search pass published its results ("BM25" or "RRF(BM25+dense)").
    void resultsPublished(const QString &method);

private:
    struct Pass;
    QCoro::Task<void> searchTask(quint64 generation, QString query, std::optional<QString> tag, bool hasEmbeddings);
    QCoro::Task<Pass> runPass(quint64 generation, QString trimmed, std::optional<QString> tag, QueryVector vector,
                              QString method, bool hasEmbeddings, std::optional<qint64> embeddingMs);
    // False when nothing was published (the filter's tag left the library).
    bool publishPass(Pass &pass);
    void deliverDebouncedQuery();
    void setDebouncedQuery(const QString &query);
    void setKeyHUDSymbol(std::optional<QString> symbol);
    void setCachedTags(const QStringList &tags);
    void setNoAIBanner(bool shown, const QString &keyReadError = {}, bool noKeyring = false);
    QCoro::Task<void> readKeyForBanner(quint64 generation, Provider provider);
    // A search worker that threw: logged and shown as a banner; the results
    // shown stay. False (and nothing happens) when there is no error.
    bool searchFailed(const std::exception_ptr &error);

    QString m_query;
    QString m_debouncedQuery;
    QueryVector m_queryEmbedding;
    QSet<QUuid> m_selection;
    std::optional<QString> m_activeTag;
    ViewMode m_viewMode = ViewMode::editorial;
    std::optional<QUuid> m_expandedCaptureID;
    bool m_sidebarExpanded = false;
    std::optional<int> m_keyboardIndex;
    std::optional<QString> m_keyHUDSymbol;
    CaptureListModel m_results;
    QStringList m_cachedTags;
    bool m_noAIBanner = false;
    QString m_keyReadError;
    bool m_noKeyring = false;
    quint64 m_bannerGeneration = 0;
    // Whether the last search with the current tag filter found the tag in the library.
    bool m_activeTagHeld = false;
    SearchFunction m_search;

    QPointer<Store> m_store;
    QList<QMetaObject::Connection> m_subscriptions;
    QTimer m_debounceTimer;
    std::optional<QString> m_lastDelivered; // the debounced stream's last value (repeats are dropped)
    QTimer m_tagsTimer;
    QTimer m_keyHUDTimer;
    Embedder *m_embedder = nullptr;

    // Generations: a run whose number is no longer the current one publishes nothing.
    std::shared_ptr<std::atomic<quint64>> m_searchGeneration = std::make_shared<std::atomic<quint64>>(0);
    quint64 m_tagsGeneration = 0;
    int m_searchCount = 0;

    // Last: it goes first, while everything it reads of the library is still there.
    AskViewModel m_ask{*this, this};
};
