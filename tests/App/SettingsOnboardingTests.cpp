// The first-run guide and the settings window end to end: the real quenlo on a
// private Xvfb, clicks and typing through xdotool, keys read back from a
// Secret Service of the test's own (a keyring on a session bus of its own,
// which the application is given as its session bus), settings from the
// settings file, and the window's words read back with Tesseract.
#include "Platform/FileLogger.h"
#include "Platform/Settings.h"
#include "Services/KeyStore.h"
#include "Services/OCR/VisionOCR.h"
#include "support/AppProcess.h"
#include "support/AwaitTask.h"
#include "support/PrivateSessionBus.h"
#include "support/ProviderStub.h"
#include "support/XSession.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QThread>

namespace {

QRect frameOf(const XSession &x, const QString &title)
{
    std::optional<QRect> frame;
    waitUntil([&] { return (frame = x.visibleWindow(title)).has_value(); }, 5000);
    return frame.value_or(QRect());
}

// A click at a point of the window, given in the window's own coordinates (the
// windows have fixed sizes, so their controls have fixed places).
void clickIn(const XSession &x, const QString &title, QPoint at, int settleMs = 500)
{
    x.click(frameOf(x, title).topLeft() + at);
    QThread::msleep(settleMs);
}

QString settingsFileText()
{
    Settings::sync();
    QFile file(Settings::filePath());
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

std::optional<QString> secretServiceKey(const QString &account)
{
    KeyStore::shared().clearCache();
    return KeyStore::shared().read(account).value();
}

// The words in a part of a window, as Tesseract reads them (scaled up for it).
QString wordsIn(const XSession &x, const QString &title, QRect area)
{
    const QImage image = x.grab(area.translated(frameOf(x, title).topLeft()));
    return awaitTask(VisionOCR::recognize(image.scaled(image.size() * 3, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
}

// Waits until the window shows a drawn picture (its first frame can take a
// while: the shadows' shaders are built when it is first drawn).
bool waitDrawn(const XSession &x, const QString &title)
{
    return waitUntil([&] {
        const QImage image = x.grab(frameOf(x, title));
        if (image.isNull())
            return false;
        int differing = 0;
        for (int y = 0; y < image.height(); y += 4)
            for (int xx = 0; xx < image.width(); xx += 4)
                differing += image.pixel(xx, y) != image.pixel(0, 0) ? 1 : 0;
        return differing > 500;
    },
                     20000);
}

// What the window asks of the window manager through its Motif hints: the
// window functions it allows (minimize 8, maximize 16) and the title bar
// buttons it wants drawn (minimize 32, maximize 64).
struct MotifHints {
    bool functionsGiven = false;
    quint32 functions = 0;
    bool decorationsGiven = false;
    quint32 decorations = 0;
};

std::optional<MotifHints> motifHints(const XSession &x, const QString &title)
{
    const QString id = x.run(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                                         QStringLiteral("--name"), u'^' + title + u'$'})
                           .section(u'\n', 0, 0)
                           .trimmed();
    const QString line = x.run(QStringLiteral("xprop"), {QStringLiteral("-id"), id, QStringLiteral("_MOTIF_WM_HINTS")});
    const QRegularExpressionMatch m =
        QRegularExpression(QStringLiteral("= (0x[0-9a-f]+), (0x[0-9a-f]+), (0x[0-9a-f]+)")).match(line);
    if (id.isEmpty() || !m.hasMatch())
        return std::nullopt;
    const quint32 flags = m.captured(1).toUInt(nullptr, 16);
    return MotifHints{bool(flags & 1), m.captured(2).toUInt(nullptr, 16), bool(flags & 2), m.captured(3).toUInt(nullptr, 16)};
}

// Neither minimize nor maximize: not as an action, not as a button.
void expectOnlyCloseOffered(const XSession &x, const QString &title)
{
    const std::optional<MotifHints> hints = motifHints(x, title);
    ASSERT_TRUE(hints) << title.toStdString();
    EXPECT_TRUE(hints->functionsGiven) << title.toStdString();
    EXPECT_EQ(hints->functions & (8 | 16), 0u) << title.toStdString();
    EXPECT_TRUE(hints->functions & 32) << title.toStdString() << ": close";
    EXPECT_TRUE(!hints->decorationsGiven || (hints->decorations & (32 | 64)) == 0) << title.toStdString();
}

// What these tests need: the programs that drive and read the screen, and a
// keyring of the test's own, which they bring themselves (the application
// finds it through the session bus address it inherits). Skipped, with the
// reason, on a machine that lacks a program.
class SettingsAndOnboarding : public ::testing::Test {
protected:
    void SetUp() override
    {
        QStringList missing;
        for (const QString &program : {QStringLiteral("Xvfb"), QStringLiteral("xdotool"), QStringLiteral("xprop")}) {
            if (QStandardPaths::findExecutable(program).isEmpty())
                missing << program;
        }
        if (const QString keyring = ownKeyringMissing(); !keyring.isEmpty())
            missing << keyring;
        if (!missing.isEmpty())
            GTEST_SKIP() << "missing: " << missing.join(QStringLiteral(", ")).toStdString();
        ASSERT_TRUE(useOwnKeyring());
    }
};

} // namespace

TEST_F(SettingsAndOnboarding, FirstRunGuideStoresTheKeyInTheSecretServiceAndHandsOverToThePanel)
{
    XSession x;
    ASSERT_TRUE(x.isRunning());
    // The keyring is the test's own (and its process's, when the tests share one): no OpenRouter key.
    ASSERT_TRUE(KeyStore::shared().remove(QStringLiteral("openrouter")));
    ASSERT_FALSE(secretServiceKey(QStringLiteral("openrouter")).has_value());
    {
        AppProcess app(x.environment());
        ASSERT_TRUE(x.waitForWindow(onboardingTitle, true, 20000)) << app.output().toStdString();
        ASSERT_TRUE(waitDrawn(x, onboardingTitle)) << app.output().toStdString();
        QThread::msleep(500);
        keepPicture(x.grab(frameOf(x, onboardingTitle)), QStringLiteral("onboarding-welcome-live"));
        expectOnlyCloseOffered(x, onboardingTitle);
        clickIn(x, onboardingTitle, {280, 569}); // Show me
        keepPicture(x.grab(frameOf(x, onboardingTitle)), QStringLiteral("onboarding-connect-live"));
        const QRect title(20, 55, 520, 50);
        QString words = wordsIn(x, onboardingTitle, title);
        EXPECT_TRUE(words.contains(QStringLiteral("Connect your"))) << words.toStdString();

        // OpenRouter with no key: Continue does nothing.
        clickIn(x, onboardingTitle, {280, 529});
        words = wordsIn(x, onboardingTitle, title);
        EXPECT_TRUE(words.contains(QStringLiteral("Connect your"))) << words.toStdString();

        // A typed key enables it and goes to the Secret Service, never to the settings file.
        clickIn(x, onboardingTitle, {250, 364}, 200);
        x.type(QStringLiteral("sk-or-e2e-4242"));
        ASSERT_TRUE(waitUntil([] { return secretServiceKey(QStringLiteral("openrouter")) == QStringLiteral("sk-or-e2e-4242"); },
                              10000))
            << app.output().toStdString();
        EXPECT_FALSE(settingsFileText().contains(QStringLiteral("e2e-4242")));
        EXPECT_FALSE(app.output().contains(QStringLiteral("e2e-4242")));
        clickIn(x, onboardingTitle, {280, 529}); // Continue
        words = wordsIn(x, onboardingTitle, title);
        EXPECT_TRUE(words.contains(QStringLiteral("Save once"))) << words.toStdString();
        keepPicture(x.grab(frameOf(x, onboardingTitle)), QStringLiteral("onboarding-capture-live"));

        clickIn(x, onboardingTitle, {280, 576}); // Skip for now
        keepPicture(x.grab(frameOf(x, onboardingTitle)), QStringLiteral("onboarding-import-live"));
        EXPECT_FALSE(Settings::boolean(QLatin1String(SettingKey::onboarded)));
        clickIn(x, onboardingTitle, {200, 521}); // the import view's Skip for now
        EXPECT_TRUE(x.waitForWindow(onboardingTitle, false, 5000));
        EXPECT_TRUE(x.waitForWindow(panelTitle, true, 5000));
        Settings::sync();
        EXPECT_TRUE(Settings::boolean(QLatin1String(SettingKey::onboarded)));
        EXPECT_EQ(Settings::string(QLatin1String(SettingKey::provider)), QStringLiteral("openrouter"));
        EXPECT_FALSE(FileLogger::logFilePath().isEmpty());
        QFile log(FileLogger::logFilePath());
        if (log.open(QIODevice::ReadOnly)) {
            EXPECT_FALSE(log.readAll().contains("e2e-4242"));
        }
    }
    // The next start opens the library.
    AppProcess later(x.environment());
    EXPECT_TRUE(x.waitForWindow(libraryTitle, true, 20000));
    EXPECT_FALSE(x.visibleWindow(onboardingTitle));
}

TEST_F(SettingsAndOnboarding, SettingsRowsTagsAndARejectedKey)
{
    XSession x;
    ASSERT_TRUE(x.isRunning());
    ASSERT_TRUE(KeyStore::shared().remove(QStringLiteral("openrouter")));
    ProviderStub stub;
    stub.install();
    stub.setDefault(Provider::openrouter, ProviderStub::Kind::keyCheck, ProviderStub::invalidKey());
    Settings::setValue(QLatin1String(SettingKey::onboarded), true);
    Settings::setValue(QLatin1String(SettingKey::provider), QStringLiteral("openrouter"));
    Settings::sync();
    AppProcess app(x.environment());
    ASSERT_TRUE(x.waitForWindow(libraryTitle, true, 20000)) << app.output().toStdString();
    QThread::msleep(300);
    x.key(QStringLiteral("ctrl+comma"));
    ASSERT_TRUE(x.waitForWindow(settingsTitle, true, 5000)) << app.output().toStdString();
    QThread::msleep(500);
    keepPicture(x.grab(frameOf(x, settingsTitle)), QStringLiteral("settings-closed-live"));
    expectOnlyCloseOffered(x, settingsTitle);
    const QRect rows(60, 110, 300, 350);
    const QString closed = wordsIn(x, settingsTitle, rows);
    EXPECT_TRUE(closed.contains(QStringLiteral("10 tags"))) << closed.toStdString();
    EXPECT_TRUE(closed.contains(QStringLiteral("OpenRouter"))) << closed.toStdString();

    // Tags: one added is stored at once, and the closed row counts it.
    clickIn(x, settingsTitle, {200, 282});
    clickIn(x, settingsTitle, {60, 441}, 200);
    x.type(QStringLiteral("Field Notes"));
    x.key(QStringLiteral("Return"));
    QThread::msleep(200);
    x.type(QStringLiteral("ideas"));
    x.key(QStringLiteral("Return"));
    ASSERT_TRUE(waitUntil([] {
        Settings::sync();
        return Settings::stringList(QLatin1String(SettingKey::coreTags)).value_or(QStringList()).contains(QStringLiteral("field notes"));
    },
                          5000))
        << settingsFileText().toStdString();
    ASSERT_TRUE(waitUntil([] {
        Settings::sync();
        return Settings::stringList(QLatin1String(SettingKey::coreTags)).value_or(QStringList()).size() == 12;
    },
                          5000));
    keepPicture(x.grab(frameOf(x, settingsTitle)), QStringLiteral("settings-tags-live"));

    // Opening the provider row closes the tags row.
    clickIn(x, settingsTitle, {200, 142});
    const QString providerOpen = wordsIn(x, settingsTitle, QRect(0, 110, 460, 480));
    EXPECT_TRUE(providerOpen.contains(QStringLiteral("API key"))) << providerOpen.toStdString();
    EXPECT_FALSE(providerOpen.contains(QStringLiteral("Reset to defaults"))) << providerOpen.toStdString();
    // Tesseract reads Inter's "1" as "1", "l", "I" or "T".
    EXPECT_TRUE(providerOpen.contains(QRegularExpression(QStringLiteral("[1lIiT]2 tags")))) << providerOpen.toStdString();

    // A rejected key: its message under the field, and a banner for the library window.
    clickIn(x, settingsTitle, {200, 311}, 200);
    x.type(QStringLiteral("sk-or-rejected"));
    ASSERT_TRUE(waitUntil([] {
        QFile log(FileLogger::logFilePath());
        return log.open(QIODevice::ReadOnly) && log.readAll().contains("banner SHOW id=");
    },
                          15000))
        << app.output().toStdString();
    const auto checks = stub.requests(Provider::openrouter, ProviderStub::Kind::keyCheck);
    ASSERT_EQ(checks.size(), 1) << "one check once typing stopped";
    EXPECT_EQ(checks[0].header("authorization"), QByteArray("Bearer sk-or-rejected"));
    QThread::msleep(300);
    keepPicture(x.grab(frameOf(x, settingsTitle)), QStringLiteral("settings-provider-rejected-live"));
    const QString status = wordsIn(x, settingsTitle, QRect(24, 330, 412, 60));
    EXPECT_TRUE(status.contains(QStringLiteral("API key is invalid"))) << status.toStdString();
    QFile log(FileLogger::logFilePath());
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QByteArray logText = log.readAll();
    EXPECT_TRUE(logText.contains("message=API key is invalid. Check it in Settings."));
    EXPECT_FALSE(logText.contains("sk-or-rejected"));
    EXPECT_FALSE(settingsFileText().contains(QStringLiteral("sk-or-rejected")));
    EXPECT_EQ(secretServiceKey(QStringLiteral("openrouter")), QStringLiteral("sk-or-rejected"));
}
