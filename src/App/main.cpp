#include "App/AppDelegate.h"
#include "App/SessionBus.h"
#include "App/SingleInstance.h"
#include "Platform/Console.h"

#include <QApplication>
#include <QSocketNotifier>

#include <csignal>
#include <source_location>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// SIGTERM and SIGINT end the application through the normal quit path, so the
// terminate sequence (listener closed, database checkpointed) always runs. The
// handler only writes a byte; the event loop does the rest.
int g_signalPipe[2] = {-1, -1};

void onSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(g_signalPipe[1], &byte, 1);
}

void installQuitSignals(QApplication &app)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalPipe) != 0)
        return;
    auto *notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [] {
        char byte;
        [[maybe_unused]] const auto n = ::read(g_signalPipe[0], &byte, 1);
        QCoreApplication::quit();
    });
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

} // namespace

int main(int argc, char **argv)
{
    // Without a display Quenlo still runs its capture server and ingest.
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")
        && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");

    // A second start leaves the database and the capture port to the first one.
    // The lock comes first: only the instance that runs settles the session bus,
    // and it does so before the application object exists, whose construction
    // already uses the bus, and before any thread that reads the environment.
    SingleInstance instance;
    const SingleInstance::Outcome outcome = instance.takeLock();
    if (outcome == SingleInstance::Outcome::acquired)
        SessionBus::settle();

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Quenlo"));
    QApplication::setQuitOnLastWindowClosed(false);
    installQuitSignals(app);
    // Under a file size limit (ulimit -f) a write past it would end the whole
    // application at once; ignored, it fails with EFBIG and the export or
    // database write that made it reports the failure.
    std::signal(SIGXFSZ, SIG_IGN);

    instance.answerOthers(outcome);
    switch (outcome) {
    case SingleInstance::Outcome::acquired:
        break;
    case SingleInstance::Outcome::anotherRuns:
        Console::print(QStringLiteral("Quenlo is already running; it was asked to come forward."));
        return 0;
    case SingleInstance::Outcome::failed:
        Console::print(QStringLiteral("❌ Quenlo cannot start: ") + instance.failure());
        return 1;
    }
    AppDelegate delegate;
    delegate.setEntrySourceFile(std::source_location::current().file_name());
    QObject::connect(&instance, &SingleInstance::reopenRequested, &delegate, [&delegate] { delegate.reopen(); });
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &delegate, [&delegate] { delegate.applicationWillTerminate(); });
    QMetaObject::invokeMethod(
        &delegate, [&delegate] { delegate.applicationDidFinishLaunching(); }, Qt::QueuedConnection);
    return QApplication::exec();
}
