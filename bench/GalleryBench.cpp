// Opening the showcase window to its first frame, and switching its colour scheme to the
// repainted frame, with the software renderer (target: under 100 ms each).
#include "Views/Components/ColorScheme.h"
#include "Views/Components/DesignComponents.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

// An even count, so the scheme loop makes as many switches to dark as to light.
const int runs = 20;

// Waits for the window's next presented frame; false after 5 s without one.
bool waitForFrame(QQuickWindow &window)
{
    QEventLoop loop;
    bool presented = false;
    // With the loop as context object, the lambda runs on this thread even if the signal comes
    // from a render thread. Only frames swapped after this connection count.
    const auto connection = QObject::connect(&window, &QQuickWindow::frameSwapped, &loop, [&] {
        presented = true;
        loop.quit();
    });
    // The timer is tied to the loop, so a timeout still pending when a frame arrives first is
    // dropped with the loop. On timeout the flag stays false.
    QTimer::singleShot(5000, &loop, &QEventLoop::quit);
    loop.exec();
    QObject::disconnect(connection);
    return presented;
}

// Members are destroyed in reverse order, so the page goes before the window whose content item is
// its visual parent.
struct OpenWindow {
    std::unique_ptr<QQuickWindow> window;
    std::unique_ptr<QObject> page;
};

// Everything a user waits for: the page built from its components, the window shown and
// its first frame presented.
double openGallery(QQmlEngine &engine, OpenWindow &open)
{
    QElapsedTimer timer;
    timer.start();
    // Creation is inside the timed span; later opens with the same engine reuse the component
    // types it has already loaded.
    QQmlComponent component(&engine);
    component.setData("import QtQuick\nimport Quenlo.Components\nDesignSystemView { sampleText: \"Sample text\" }\n",
                      QUrl(QStringLiteral("qrc:/bench/Gallery.qml")));
    open.page.reset(component.create());
    // The cast gives null both when creation failed and when the root object is not an item.
    auto *page = qobject_cast<QQuickItem *>(open.page.get());
    if (!page) {
        std::fprintf(stderr, "%s\n", qPrintable(component.errorString()));
        std::exit(1);
    }
    open.window = std::make_unique<QQuickWindow>();
    open.window->resize(980, 760);
    // This sets the visual parent only; the page is still owned by open.page.
    page->setParentItem(open.window->contentItem());
    page->setSize(QSizeF(980, 760));
    open.window->show();
    if (!waitForFrame(*open.window)) {
        std::fprintf(stderr, "no frame\n");
        std::exit(1);
    }
    return timer.nsecsElapsed() / 1e6;
}

// Needs at least one sample. With 20 sorted samples the median is index 10, the upper of the two
// middle values.
void report(const char *what, std::vector<double> samples)
{
    std::sort(samples.begin(), samples.end());
    std::printf("%-44s median %7.1f ms   worst %7.1f ms   (target 100 ms)\n", what, samples[samples.size() / 2],
                samples.back());
}

} // namespace

int main(int argc, char **argv)
{
    // Both variables must be set before the application object and the first window exist. The
    // backend is forced, while a platform chosen by the caller is kept.
    qputenv("QT_QUICK_BACKEND", "software");
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    installDesignFonts();
    ColorScheme::instance().setMode(AppearanceMode::light);
    QQmlEngine engine;
    setUpDesignComponents(engine);

    std::printf("Design system showcase, software renderer, 980 x 760 window, %d runs\n", runs);
    {
        // The scope closes this window before the measured runs, and its slower time stays out of
        // their median.
        OpenWindow first;
        std::printf("%-44s %7.1f ms\n", "first open in the process (QML compiled)", openGallery(engine, first));
    }
    std::vector<double> opens;
    for (int i = 0; i < runs; ++i) {
        // Declared inside the loop, so teardown happens after the time is taken.
        OpenWindow open;
        opens.push_back(openGallery(engine, open));
    }
    report("open to first frame", opens);

    OpenWindow open;
    openGallery(engine, open);
    std::vector<double> switches;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer timer;
        timer.start();
        // Starting from light, i = 0 sets dark and i = 1 light, so each pass really changes the
        // scheme; an unchanged one might bring no new frame and run into the timeout.
        ColorScheme::instance().setMode(i % 2 == 0 ? AppearanceMode::dark : AppearanceMode::light);
        if (!waitForFrame(*open.window)) {
            std::fprintf(stderr, "no frame after the scheme switch\n");
            return 1;
        }
        switches.push_back(timer.nsecsElapsed() / 1e6);
    }
    report("scheme switch to repainted frame", switches);
    return 0;
}
