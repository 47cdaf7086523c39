// The settings window's and the onboarding's screens in a window of their own:
// a row's section exists only while the row is open, the guide's Continue
// button follows its rule, and both say so when the stored key cannot be read
// or a typed one cannot be saved.
#include "Platform/Settings.h"
#include "Views/Components/DesignComponents.h"
#include "Views/Data/DataSectionModel.h"
#include "Views/Settings/FeedbackSectionModel.h"
#include "Views/Settings/ProviderInfo.h"
#include "Views/Settings/SettingsScreens.h"
#include "Views/ShellIcons.h"
#include "support/ChildTest.h"
#include "support/PrivateSessionBus.h"
#include "support/ProviderStub.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QStyleHints>
#include <QTest>

#include <functional>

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
        view.setSource(QUrl(QStringLiteral("qrc:/Quenlo/Settings/") + QLatin1String(name)));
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
        // The row that closed fades its section out, then the section is gone.
        for (const QString &other : sections) {
            if (other != section) {
                EXPECT_TRUE(QTest::qWaitFor([&] { return content(other) == nullptr; }, 2000)) << other.toStdString();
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

    // Opened again while it still fades out: a fresh section all the same.
    QObject *settings = model("viewModel");
    ASSERT_TRUE(QTest::qWaitFor([&] { return find(QStringLiteral("sectionContent:feedback"))->property("opacity").toReal() == 1; }, 2000));
    content(QStringLiteral("feedback"))->property("model").value<QObject *>()->setProperty("feedbackText", QStringLiteral("unsent"));
    QMetaObject::invokeMethod(settings, "toggle", Q_ARG(QString, QStringLiteral("feedback")));
    ASSERT_NE(content(QStringLiteral("feedback")), nullptr) << "still fading out";
    QMetaObject::invokeMethod(settings, "toggle", Q_ARG(QString, QStringLiteral("feedback")));
    ASSERT_NE(content(QStringLiteral("feedback")), nullptr);
    EXPECT_EQ(content(QStringLiteral("feedback"))->property("model").value<QObject *>()->property("feedbackText").toString(),
              QString());
}

TEST_F(SettingsScreensTest, FeedbackWithoutABackendAddressSaysSoInsteadOfOfferingASend)
{
    load("SettingsView.qml", {460, 1100});
    const auto shown = [&](const char *name) {
        auto *item = qobject_cast<QQuickItem *>(find(QLatin1String(name)));
        return item && item->isVisible();
    };
    struct Case {
        const char *address;
        bool form;
    };
    for (const Case c : {Case{"", false}, Case{"http://127.0.0.1:9", true}, Case{"  ", false}}) {
        SCOPED_TRACE(c.address);
        Settings::setValue(QLatin1String(SettingKey::backendURL), QString::fromLatin1(c.address));
        click(QStringLiteral("rowHeader:feedback"));
        // The row grows open with its spring before anything in it shows.
        ASSERT_TRUE(QTest::qWaitFor([&] { return shown("feedbackField") || shown("feedbackNoBackend"); }, 2000));
        EXPECT_EQ(shown("feedbackField"), c.form);
        EXPECT_EQ(shown("feedbackSend"), c.form);
        EXPECT_EQ(shown("feedbackNoBackend"), !c.form);
        click(QStringLiteral("rowHeader:feedback"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return content(QStringLiteral("feedback")) == nullptr; }, 2000));
    }
    EXPECT_TRUE(FeedbackSectionModel::noBackendText().contains(QStringLiteral("quenlo.backendURL")));
}

// A chip that goes fades out before it leaves the row; one that comes fades in;
// the others stay as they were.
TEST_F(SettingsScreensTest, TagChipsFadeInAndOut)
{
    load("SettingsView.qml", {460, 1100});
    click(QStringLiteral("rowHeader:tags"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return content(QStringLiteral("tags")) != nullptr; }, 2000));
    QObject *tags = content(QStringLiteral("tags"))->property("model").value<QObject *>();
    auto *chips = qobject_cast<QQuickItem *>(find(QStringLiteral("tagChips")));
    ASSERT_TRUE(chips);
    const auto chipCount = [&] { return int(chips->childItems().size()) - 1; }; // less the repeater
    ASSERT_TRUE(QTest::qWaitFor([&] { return chipCount() == 10; }, 2000));
    QQuickItem *kept = qobject_cast<QQuickItem *>(find(QStringLiteral("tagChip:business")));
    QQuickItem *going = qobject_cast<QQuickItem *>(find(QStringLiteral("tagChip:tech")));
    ASSERT_TRUE(kept && going);

    QMetaObject::invokeMethod(tags, "removeTag", Q_ARG(QString, QStringLiteral("tech")));
    EXPECT_EQ(chipCount(), 10) << "still there while it fades";
    ASSERT_TRUE(QTest::qWaitFor([&] { return going->opacity() > 0 && going->opacity() < 1; }, 2000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return chipCount() == 9; }, 2000));

    tags->setProperty("newTag", QStringLiteral("design"));
    QMetaObject::invokeMethod(tags, "addTag");
    QQuickItem *coming = qobject_cast<QQuickItem *>(find(QStringLiteral("tagChip:design")));
    ASSERT_TRUE(coming);
    EXPECT_LT(coming->opacity(), 1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return coming->opacity() == 1; }, 2000));
    EXPECT_EQ(qobject_cast<QQuickItem *>(find(QStringLiteral("tagChip:business"))), kept) << "the others are not rebuilt";
    EXPECT_EQ(kept->opacity(), 1);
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

// In the 560 × 620 window the Capture step's tips need more room than they get:
// the list shows that it scrolls, and scrolled to its end the last tip is all in view.
TEST_F(SettingsScreensTest, TheCaptureStepShowsThatItsTipsScroll)
{
    load("OnboardingView.qml", {560, 620});
    QObject *guide = model("model");
    QMetaObject::invokeMethod(guide, "goNext");
    QMetaObject::invokeMethod(guide, "goNext");
    QQuickItem *tips = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (tips = qobject_cast<QQuickItem *>(find(QStringLiteral("captureTips")))) != nullptr; }, 2000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return tips->height() > 0 && tips->property("contentHeight").toReal() > 0; }, 2000));
    auto *fade = qobject_cast<QQuickItem *>(find(QStringLiteral("captureTipsFade")));
    ASSERT_TRUE(fade);
    ASSERT_GT(tips->property("contentHeight").toReal(), tips->height()) << "the third tip is below the fold";
    EXPECT_TRUE(QTest::qWaitFor([&] { return fade->isVisible(); }, 2000)) << "the step slides in with its fade";
    tips->setProperty("contentY", tips->property("contentHeight").toReal() - tips->height());
    ASSERT_TRUE(QTest::qWaitFor([&] { return tips->property("atYEnd").toBool(); }, 2000));
    EXPECT_FALSE(fade->isVisible()) << "at the end nothing is below";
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
    // The keyring can be read again (unlocked elsewhere), and the user comes
    // back to the window from where they unlocked it.
    const auto comeBackAfterUnlocking = [&](const char *account, const char *key) {
        auto backend = std::make_unique<MemoryKeyStoreBackend>();
        backend->shared->items.insert(QString::fromLatin1(account), QString::fromLatin1(key));
        KeyStore::shared().setBackend(std::move(backend));
        QWindow elsewhere;
        elsewhere.show();
        elsewhere.requestActivate();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&elsewhere));
        view.requestActivate();
    };
    const auto fieldShows = [&](const char *name, const char *key) {
        return QTest::qWaitFor([&] { return find(QString::fromLatin1(name))->property("text") == QString::fromLatin1(key); }, 2000);
    };

    // The settings window first: its rows are clicked, which wants a fresh layout.
    keyringUnreadable();
    load("SettingsView.qml", {460, 1100});
    click(QStringLiteral("rowHeader:provider"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return lineSays("keyReadErrorLine"); }, 2000));
    // When the window is active again it reads the key again, and the line goes.
    comeBackAfterUnlocking("openrouter", "sk-or-readable");
    ASSERT_TRUE(fieldShows("apiKeyField", "sk-or-readable"));
    EXPECT_FALSE(find(QStringLiteral("keyReadErrorLine"))->property("visible").toBool());

    keyringUnreadable();
    load("OnboardingView.qml", {560, 620});
    QObject *guide = model("model");
    QMetaObject::invokeMethod(guide, "goNext");
    ASSERT_TRUE(QTest::qWaitFor([&] { return lineSays("onboardingKeyReadErrorLine"); }, 2000));
    guide->setProperty("apiKey", QStringLiteral("k")); // a typed key replaces the message
    EXPECT_FALSE(find(QStringLiteral("onboardingKeyReadErrorLine"))->property("visible").toBool());
    // The key of the provider picked next cannot be read either; the guide
    // reads it again when its window is active again, as the settings do.
    guide->setProperty("provider", QStringLiteral("anthropic"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return lineSays("onboardingKeyReadErrorLine"); }, 2000));
    comeBackAfterUnlocking("anthropic", "sk-ant-readable");
    ASSERT_TRUE(fieldShows("onboardingKeyField", "sk-ant-readable"));
    EXPECT_FALSE(find(QStringLiteral("onboardingKeyReadErrorLine"))->property("visible").toBool());
}

// A running Secret Service that refuses a key: the line under the field gives
// the reason (never that there is no keyring), and goes once a key typed later
// is saved.
TEST_F(SettingsScreensTest, AKeyThatCannotBeSavedIsSaidUnderItsFieldUntilOneIs)
{
    if (!ProviderFields::secretServiceAvailable())
        GTEST_SKIP() << "no Secret Service on the session bus: run through scripts/run-tests.sh";
    auto backend = std::make_unique<MemoryKeyStoreBackend>();
    const auto keys = backend->shared;
    KeyStore::shared().setBackend(std::move(backend));
    const auto refuseWrites = [&](bool refuse) {
        std::lock_guard lock(keys->mutex);
        keys->failWrites = refuse;
    };
    struct Screen {
        const char *file;
        QSize size;
        const char *line;
        std::function<QObject *()> openKeyField; // gives the form
    };
    const Screen screens[] = {
        {"SettingsView.qml", {460, 1100}, "keyStorageLine", [&] {
             click(QStringLiteral("rowHeader:provider"));
             return model("viewModel");
         }},
        {"OnboardingView.qml", {560, 620}, "onboardingKeyStorageLine", [&] {
             QObject *guide = model("model");
             QMetaObject::invokeMethod(guide, "goNext");
             return guide;
         }},
    };
    for (const Screen &screen : screens) {
        SCOPED_TRACE(screen.file);
        refuseWrites(true);
        load(screen.file, screen.size);
        QObject *form = screen.openKeyField();
        QObject *line = nullptr;
        ASSERT_TRUE(QTest::qWaitFor([&] { return (line = find(QString::fromLatin1(screen.line))) != nullptr; }, 2000));
        EXPECT_FALSE(line->property("visible").toBool());

        form->setProperty("apiKey", QStringLiteral("sk-or-refused"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return line->property("visible").toBool(); }, 2000));
        EXPECT_EQ(line->property("text").toString(), QStringLiteral("Couldn't save the key: write refused"));

        refuseWrites(false);
        form->setProperty("apiKey", QStringLiteral("sk-or-saved"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return !line->property("visible").toBool(); }, 2000));
        std::lock_guard lock(keys->mutex);
        EXPECT_EQ(keys->items.value(QStringLiteral("openrouter")), QStringLiteral("sk-or-saved"));
    }
}

// No keyring service at all, through the real key store: a session bus
// without a Secret Service, or no session bus. Under the key field one line
// says that one is needed (not two saying it twice, not the bus's words, not
// that a keyring is locked), before a key is typed and after.
class SettingsScreensWithoutKeyringService : public SettingsScreensTest,
                                             public ::testing::WithParamInterface<NoKeyringService> {
protected:
    void SetUp() override
    {
        if (!hasThisProcessToItself())
            return; // the test hands itself to a process of its own
        ASSERT_TRUE(useNoKeyringService(GetParam()));
        SettingsScreensTest::SetUp();
        KeyStore::shared().setBackend(makeSecretServiceBackend(std::chrono::seconds(10)));
    }
};

TEST_P(SettingsScreensWithoutKeyringService, OneLineUnderTheKeyFieldSaysAKeyringServiceIsNeeded)
{
    if (handedToAProcessOfItsOwn())
        return;
    const QString needed = QStringLiteral("No keyring service is running. Start GNOME Keyring or KWallet to save a key here.");
    struct Screen {
        const char *file;
        QSize size;
        const char *readLine;
        const char *storageLine;
        std::function<QObject *()> openKeyField; // gives the form
    };
    const Screen screens[] = {
        {"SettingsView.qml", {460, 1100}, "keyReadErrorLine", "keyStorageLine", [&] {
             click(QStringLiteral("rowHeader:provider"));
             return model("viewModel");
         }},
        {"OnboardingView.qml", {560, 620}, "onboardingKeyReadErrorLine", "onboardingKeyStorageLine", [&] {
             QObject *guide = model("model");
             QMetaObject::invokeMethod(guide, "goNext");
             return guide;
         }},
    };
    const auto shown = [&](const char *name) {
        QObject *line = find(QString::fromLatin1(name));
        return line && line->property("visible").toBool() ? line->property("text").toString() : QString();
    };
    for (const Screen &screen : screens) {
        SCOPED_TRACE(screen.file);
        load(screen.file, screen.size);
        QObject *form = screen.openKeyField();
        ASSERT_TRUE(QTest::qWaitFor([&] { return shown(screen.readLine) == needed; }, 15000)) << shown(screen.readLine).toStdString();
        EXPECT_EQ(shown(screen.storageLine), QString());

        // A typed key is not saved: the one line says why, as before.
        form->setProperty("apiKey", QStringLiteral("sk-or-nowhere"));
        awaitTask(KeyStore::shared().readAsync(QStringLiteral("openrouter"))); // after the write
        ASSERT_TRUE(QTest::qWaitFor([&] { return shown(screen.storageLine) == needed; }, 5000));
        EXPECT_EQ(shown(screen.readLine), QString());
    }
}

INSTANTIATE_TEST_SUITE_P(NoKeyring, SettingsScreensWithoutKeyringService,
                         ::testing::Values(NoKeyringService::busWithoutOne, NoKeyringService::noSessionBus),
                         [](const auto &info) { return noKeyringServiceName(info.param); });

} // namespace
