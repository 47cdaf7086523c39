// The settings window's and the onboarding's screens in a window of their own:
// a row's section exists only while the row is open, the guide's Continue
// button follows its rule, and both say so when the stored key cannot be read.
#include "Platform/Settings.h"
#include "Views/Components/DesignComponents.h"
#include "Views/Data/DataSectionModel.h"
#include "Views/Settings/SettingsModels.h"
#include "Views/ShellIcons.h"
#include "support/ProviderStub.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QStyleHints>
#include <QTest>

namespace {

class SettingsScreensTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        resetProviderEnvironment();
        stub.install();
        installDesignFonts();
        setUpDesignComponents(*view.engine());
        setUpDataViews(*view.engine());
        setUpSettingsScreens(*view.engine());
        view.engine()->addImageProvider(QStringLiteral("shellicon"), new ShellIcons);
        view.setResizeMode(QQuickView::SizeRootObjectToView);
    }

    void load(const char *name, QSize size)
    {
        view.resize(size);
        view.setSource(QUrl(QStringLiteral("qrc:/quenlo/settings/") + QLatin1String(name)));
        ASSERT_EQ(view.status(), QQuickView::Ready) << view.errors().value(0).toString().toStdString();
        view.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    }
    // Repeaters and loaders parent their items visually only: search the item tree.
    static QObject *search(QObject *object, const QString &name)
    {
        if (object->objectName() == name)
            return object;
        if (auto *item = qobject_cast<QQuickItem *>(object))
            for (QQuickItem *child : item->childItems())
                if (QObject *found = search(child, name))
                    return found;
        for (QObject *child : object->children())
            if (QObject *found = search(child, name))
                return found;
        return nullptr;
    }
    QObject *find(const QString &name) { return search(view.rootObject(), name); }
    QObject *model(const char *property) { return view.rootObject()->property(property).value<QObject *>(); }
    QObject *content(const QString &section)
    {
        QObject *loader = find(QStringLiteral("sectionContent:") + section);
        return loader ? loader->property("item").value<QObject *>() : nullptr;
    }
    void click(const QString &name)
    {
        auto *target = qobject_cast<QQuickItem *>(find(name));
        ASSERT_TRUE(target) << name.toStdString();
        // A second click on the same spot within the double-click interval is a double click,
        // which a row header does not take as a second toggle.
        if (name == lastClicked)
            QTest::qWait(QGuiApplication::styleHints()->mouseDoubleClickInterval() + 50);
        lastClicked = name;
        const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
        QTest::mouseClick(&view, Qt::LeftButton, {}, centre.toPoint());
    }

    ProviderStub stub;
    QQuickView view;
    QString lastClicked;
};

TEST_F(SettingsScreensTest, ASectionExistsOnlyWhileItsRowIsOpen)
{
    load("SettingsView.qml", {460, 1100}); // tall enough that every header stays in view
    const QStringList sections = {"provider", "data", "tags", "feedback", "about"};
    for (const QString &section : sections)
        EXPECT_EQ(content(section), nullptr) << section.toStdString();

    for (const QString &section : sections) {
        SCOPED_TRACE(section.toStdString());
        click(QStringLiteral("rowHeader:") + section);
        ASSERT_TRUE(QTest::qWaitFor([&] { return content(section) != nullptr; }, 2000));
        for (const QString &other : sections) {
            if (other != section) {
                EXPECT_EQ(content(other), nullptr) << other.toStdString();
            }
        }
    }
    click(QStringLiteral("rowHeader:about"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return content(QStringLiteral("about")) == nullptr; }, 2000));

    // Typed feedback is gone when its row opens again.
    click(QStringLiteral("rowHeader:feedback"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return content(QStringLiteral("feedback")) != nullptr; }, 2000));
    QObject *first = content(QStringLiteral("feedback"))->property("model").value<QObject *>();
    first->setProperty("feedbackText", QStringLiteral("unsent"));
    click(QStringLiteral("rowHeader:feedback"));
    // The closed section must be gone before the row opens again, or the old one is what reopens.
    ASSERT_TRUE(QTest::qWaitFor([&] { return content(QStringLiteral("feedback")) == nullptr; }, 2000));
    click(QStringLiteral("rowHeader:feedback"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return content(QStringLiteral("feedback")) != nullptr; }, 2000));
    EXPECT_EQ(content(QStringLiteral("feedback"))->property("model").value<QObject *>()->property("feedbackText").toString(),
              QString());
}

TEST_F(SettingsScreensTest, ContinueIsDimmedUntilAKeyIsTyped)
{
    load("OnboardingView.qml", {560, 620});
    QObject *guide = model("model");
    QMetaObject::invokeMethod(guide, "goNext");
    QObject *next = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (next = find(QStringLiteral("continue"))) != nullptr; }, 2000));
    QTest::qWait(100); // the stored (absent) key arrives
    EXPECT_FALSE(next->property("enabled").toBool());
    EXPECT_DOUBLE_EQ(next->property("opacity").toDouble(), 0.55);
    guide->setProperty("apiKey", QStringLiteral("k"));
    EXPECT_TRUE(next->property("enabled").toBool());
    EXPECT_DOUBLE_EQ(next->property("opacity").toDouble(), 1.0);
    click(QStringLiteral("continue"));
    EXPECT_EQ(guide->property("step").toInt(), 2);
}

TEST_F(SettingsScreensTest, AKeyThatCannotBeReadIsSaidUnderItsField)
{
    const auto keyringUnreadable = [] {
        auto backend = std::make_unique<MemoryKeyStoreBackend>();
        backend->shared->failReads = true;
        KeyStore::shared().setBackend(std::move(backend)); // and nothing cached
    };
    const auto lineSays = [&](const char *name) {
        QObject *line = find(QString::fromLatin1(name));
        return line && line->property("visible").toBool()
            && line->property("text").toString().startsWith(QStringLiteral("Couldn't read the saved key: read refused"));
    };

    // The settings window first: its rows are clicked, which wants a fresh layout.
    keyringUnreadable();
    load("SettingsView.qml", {460, 1100});
    click(QStringLiteral("rowHeader:provider"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return lineSays("keyReadErrorLine"); }, 2000));

    keyringUnreadable();
    load("OnboardingView.qml", {560, 620});
    QObject *guide = model("model");
    QMetaObject::invokeMethod(guide, "goNext");
    ASSERT_TRUE(QTest::qWaitFor([&] { return lineSays("onboardingKeyReadErrorLine"); }, 2000));
    guide->setProperty("apiKey", QStringLiteral("k")); // a typed key replaces the message
    EXPECT_FALSE(find(QStringLiteral("onboardingKeyReadErrorLine"))->property("visible").toBool());
}

} // namespace
