/*
 * Runs the application's launch and shutdown. The launch is a coroutine: it migrates the provider
 * settings, starts the store loading in the background, waits for its first list, then sets up the
 * menus, hot keys and capture server and presents the window. Stale-row recovery and embedder
 * warm-up are separate coroutines, queued so that they begin after that sequence. The capture
 * server reaches the shared store through hooks, and shutdown stops it before the database closes.
 */
#include "App/AppDelegate.h"

#include "App/CapturePanelController.h"
#include "App/ShellEngine.h"
#include "Models/DatabaseSetup.h"
#include "Models/Store.h"
#include "Platform/Console.h"
#include "Platform/Sleep.h"
#include "Search/LocalEmbedder.h"
#include "Server/CaptureServer.h"
#include "Services/Analytics.h"
#include "Services/DeviceId.h"
#include "Services/EmbeddingBackfill.h"
#include "Platform/FileLogger.h"
#include "Services/Ingest.h"
#include "Services/Provider.h"
#include "Views/Components/Appearance.h"

#include <QCoroSignal>
#include <QDir>
#include <QMenu>
#include <QQmlApplicationEngine>

QCoro::Task<void> loadEmbedderAndBackfill()
{
    co_await LocalEmbedder::shared().load();
    auto backfill = EmbeddingBackfill::fillStore(Store::shared());
    co_await backfill;
}

AppDelegate::AppDelegate(Timing timing, QObject *parent) : QObject(parent), m_timing(timing) {}

// Builds the server on the first call and returns the same one afterwards. The hooks are set
// before it is handed out, so `start` cannot run without them.
CaptureServer &AppDelegate::captureServer()
{
    if (!m_captureServer) {
        m_captureServer = std::make_unique<CaptureServer>();
        CaptureServer::Hooks hooks;
        hooks.saveCapture = [](Capture capture) { return Store::shared().insertQueued(std::move(capture)); };
        hooks.captureCount = [] { return qsizetype(Store::shared().count()); };
        hooks.refreshCaptures = [] { Store::shared().refreshCapturesNow(); };
        hooks.refreshCapturesInBackground = [] { return Store::shared().refreshCapturesInBackground(); };
        hooks.captureCreated = [](bool hasURL) {
            Analytics::trackCaptureCreated(QStringLiteral("browser_extension"), hasURL);
        };
        hooks.processCapture = [](const Capture &capture) { Ingest::process(capture); };
        m_captureServer->setHooks(std::move(hooks));
    }
    return *m_captureServer;
}

QCoro::Task<void> AppDelegate::applicationDidFinishLaunching()
{
    Console::print(QStringLiteral("🔍 DEBUG: applicationDidFinishLaunching START"));
    applyAppearance(loadAppearance());

    Console::print(QStringLiteral("🔍 DEBUG: About to call Provider.migrateLegacyDefaults()"));
    auto migrating = Provider::migrateLegacyDefaults();
    co_await migrating;
    Console::print(QStringLiteral("🔍 DEBUG: Provider.migrateLegacyDefaults() done"));

    const QString device = deviceID();
    Console::print(QStringLiteral("🆔 device_id: ") + device);

    AnalyticsClient::shared().configureForLaunch();

    // The store checks and reads the library on its own thread, so a large
    // library keeps the main loop free; the launch goes on, in the same order,
    // once its first list is published.
    Store::loadSharedInBackground();
    Store &store = Store::shared();
    prepareFirstWindow();
    // The list may already be published by now. Waiting for a signal that has already gone out
    // would leave the launch suspended, hence the check first.
    if (!store.isLoaded()) {
        auto loading = qCoro(&store, &Store::loaded);
        co_await loading;
    }

    const qsizetype count = Store::shared().count();
    const QString provider = Provider::current().rawValue();
    Analytics::trackAppLaunched(count, provider);
    // The launch line is reported as the application entry's own.
    FileLogger::log(QStringLiteral("app launch — provider=") + provider + QStringLiteral(" deviceID=") + device,
                    m_entrySourceFile);

    // Both tasks start once this launch operation has returned.
    QMetaObject::invokeMethod(
        this, [this] {
            // Nothing below this queued call suspends, so the hot keys are registered and the
            // server is started before either task begins. Recovery runs to its first wait, then
            // the warm-up starts; neither waits for the other to finish.
            recoverStaleRows();
            warmUpEmbedder();
        },
        Qt::QueuedConnection);

    setupStatusItem();
    setupMainMenu();
    registerHotKeys();
    captureServer().start();
    observeShowSettings();
    presentFirstWindow();
}

QCoro::Task<void> AppDelegate::recoverStaleRows()
{
    co_await sleepFor(m_timing.recoveryDelay);
    Store &store = Store::shared();
    Console::print(QStringLiteral("🗄 DB path: ") + QDir(Store::baseDirectory()).filePath(QStringLiteral("data")));
    // Printed on every launch, even for an empty library. The panel benchmark waits for this exact
    // wording before it sends keys, so change both together.
    Console::print(QStringLiteral("🗄 Captures on launch: ") + QString::number(store.count()));
    // Both steps return the number of rows they changed, and a count of zero prints nothing.
    if (const int parked = store.parkPendingURLCaptures(); parked > 0)
        Console::print(QStringLiteral("🅿️ Parked %1 .pending URL rows as .deferred").arg(parked));
    if (const int reset = store.resetStaleExtracting(); reset > 0)
        Console::print(QStringLiteral("♻️ Reset %1 stale .extracting rows (app quit mid-extraction)").arg(reset));
}

QCoro::Task<void> AppDelegate::warmUpEmbedder()
{
    co_await loadEmbedderAndBackfill();
    // Only a failed state leads to the second try, so the load runs at most twice per launch.
    if (!LocalEmbedder::shared().state().is(EmbedderState::Case::failed))
        co_return;
    // One more try a minute later, then never again.
    co_await sleepFor(m_timing.embedderRetryDelay);
    co_await loadEmbedderAndBackfill();
}

void AppDelegate::applicationWillTerminate()
{
    // A repeated call returns here, so the shutdown steps run once.
    if (m_terminated)
        return;
    m_terminated = true;
    // Tests the member directly, because `captureServer()` would build a server just to stop it.
    if (m_captureServer)
        m_captureServer->stop();
    removeHotKeyHandler();
    Database::close();
    // Comes last so that log lines written during the steps above are flushed too.
    FileLogger::flush();
}
