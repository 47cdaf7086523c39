// quenlo-screens: draws the settings window (with one row open) or one step of the
// onboarding into a PNG, for people to look at.
//   quenlo-screens --light|--dark --settings [SECTION] --grab FILE
//   quenlo-screens --light|--dark --onboarding STEP --grab FILE
// It runs with a throw-away home (the caller's), so what it shows is the defaults.
#include "Views/Components/ColorScheme.h"
#include "Views/Components/DesignComponents.h"
#include "Views/Data/DataSectionModel.h"
#include "Views/Settings/SettingsScreens.h"
#include "Views/ShellIcons.h"
#include "../GrabOnce.h"

#include <QCommandLineParser>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>

#include <cstdio>

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("quenlo-screens"));

    DrawingToolOptions options;
    const QCommandLineOption settings(QStringLiteral("settings"), QStringLiteral("The settings window with this row open (none: all closed)."),
                                      QStringLiteral("SECTION"));
    const QCommandLineOption onboarding(QStringLiteral("onboarding"), QStringLiteral("The onboarding at this step (0-3)."),
                                        QStringLiteral("STEP"));
    options.parser.addOptions({settings, onboarding});
    options.process(app);
    // The defaults of a fresh home are what it shows: light unless dark is asked for.
    if (!options.parser.isSet(options.dark))
        ColorScheme::instance().setMode(AppearanceMode::light);

    installDesignFonts();

    QQmlEngine engine;
    setUpDesignComponents(engine);
    setUpDataViews(engine);
    setUpSettingsScreens(engine);
    engine.addImageProvider(QStringLiteral("shellicon"), new ShellIcons);

    const bool isOnboarding = options.parser.isSet(onboarding);
    QQmlComponent component(&engine, QUrl(isOnboarding ? QStringLiteral("qrc:/Quenlo/Settings/OnboardingView.qml")
                                                       : QStringLiteral("qrc:/Quenlo/Settings/SettingsView.qml")));
    QScopedPointer<QObject> object(component.create());
    auto *view = qobject_cast<QQuickItem *>(object.data());
    if (!view) {
        std::fprintf(stderr, "%s\n", qPrintable(component.errorString()));
        return 1;
    }
    QQuickWindow window;
    window.setColor(Qt::transparent);
    const QSize size = isOnboarding ? QSize(560, 620) : QSize(460, 640);
    window.resize(size);
    view->setParentItem(window.contentItem());
    view->setSize(size);
    window.show();

    QObject *model = view->property(isOnboarding ? "model" : "viewModel").value<QObject *>();
    if (isOnboarding) {
        const int step = options.parser.value(onboarding).toInt();
        for (int i = 0; i < step; ++i)
            QMetaObject::invokeMethod(model, "goNext");
    } else if (!options.parser.value(settings).isEmpty() && options.parser.value(settings) != QLatin1String("none")) {
        model->setProperty("expanded", options.parser.value(settings));
    }
    if (!options.grabbing())
        return app.exec();

    // Let the animations and the key read settle before the picture.
    return grabOnceAndQuit(app, window, options.grabPath(), 1200);
}
