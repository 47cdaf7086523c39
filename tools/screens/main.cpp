// quenlo-screens: draws the settings window (with one row open) or one step of the
// onboarding into a PNG, for people to look at.
//   quenlo-screens --light|--dark --settings [SECTION] --grab FILE
//   quenlo-screens --light|--dark --onboarding STEP --grab FILE
// It runs with a throw-away home (the caller's), so what it shows is the defaults.
#include "Views/Components/ColorScheme.h"
#include "Views/Components/DesignComponents.h"
#include "Views/Data/DataSectionModel.h"
#include "Views/Settings/SettingsModels.h"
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

    QCommandLineParser parser;
    const QCommandLineOption dark(QStringLiteral("dark"), QStringLiteral("Draw the dark scheme."));
    const QCommandLineOption light(QStringLiteral("light"), QStringLiteral("Draw the light scheme."));
    const QCommandLineOption settings(QStringLiteral("settings"), QStringLiteral("The settings window with this row open (none: all closed)."),
                                      QStringLiteral("SECTION"));
    const QCommandLineOption onboarding(QStringLiteral("onboarding"), QStringLiteral("The onboarding at this step (0-3)."),
                                        QStringLiteral("STEP"));
    const QCommandLineOption grab(QStringLiteral("grab"), QStringLiteral("Write the picture here and exit."),
                                  QStringLiteral("FILE"));
    parser.addOptions({dark, light, settings, onboarding, grab});
    parser.addHelpOption();
    parser.process(app);

    installDesignFonts();
    ColorScheme::instance().setMode(parser.isSet(dark) ? AppearanceMode::dark : AppearanceMode::light);

    QQmlEngine engine;
    setUpDesignComponents(engine);
    setUpDataViews(engine);
    setUpSettingsScreens(engine);
    engine.addImageProvider(QStringLiteral("shellicon"), new ShellIcons);

    const bool isOnboarding = parser.isSet(onboarding);
    QQmlComponent component(&engine, QUrl(isOnboarding ? QStringLiteral("qrc:/quenlo/settings/OnboardingView.qml")
                                                       : QStringLiteral("qrc:/quenlo/settings/SettingsView.qml")));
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
        const int step = parser.value(onboarding).toInt();
        for (int i = 0; i < step; ++i)
            QMetaObject::invokeMethod(model, "goNext");
    } else if (!parser.value(settings).isEmpty() && parser.value(settings) != QLatin1String("none")) {
        model->setProperty("expanded", parser.value(settings));
    }
    if (!parser.isSet(grab))
        return app.exec();

    // Let the animations and the key read settle before the picture.
    return grabOnceAndQuit(app, window, parser.value(grab), 1200);
}
