/*
 * Exercises the single banner the service holds: how show replaces or ignores a message, how
 * dismiss clears it and stores an id, and how switching provider takes away a banner raised about
 * the provider. Results are read from the service itself, its change signal and the log file.
 * Dismissed ids live in Settings, which outlives a service object, so the test on dismissal
 * removes the key before it starts.
 */
#include "Services/NotificationService.h"

#include "Platform/Settings.h"
#include "Platform/FileLogger.h"
#include "support/ProviderStub.h"
#include "support/TestFiles.h"

#include <gtest/gtest.h>

#include <QSignalSpy>

#include <functional>

namespace {

QString logText()
{
    // Flushed first, so that lines the logger still holds are in the file when it is read.
    FileLogger::flush();
    return QString::fromUtf8(readAll(FileLogger::logFilePath()));
}

QStringList dismissed()
{
    // A setting that holds no string list reads as empty here, so tests can compare without
    // unwrapping an optional.
    return Settings::stringList(QLatin1String(NotificationService::dismissedKey)).value_or(QStringList());
}

} // namespace

TEST(NotificationService, OneBannerDedupedByMessageOnly)
{
    NotificationService service;
    QSignalSpy changed(&service, &NotificationService::currentChanged);

    service.show(QStringLiteral("ID-1"), QStringLiteral("Key rejected"));
    // An assertion that ends the test, because the lines below dereference the optional.
    ASSERT_TRUE(service.current().has_value());
    EXPECT_EQ(*service.current(), (ServerNotification{QStringLiteral("ID-1"), QStringLiteral("Key rejected")}));

    // Same message, another id: nothing changes, the old id stays.
    service.show(QStringLiteral("ID-2"), QStringLiteral("Key rejected"));
    EXPECT_EQ(service.current()->id, QStringLiteral("ID-1"));
    EXPECT_EQ(changed.count(), 1);

    // Same id, another message: replaced.
    service.show(QStringLiteral("ID-1"), QStringLiteral("Timed out"));
    EXPECT_EQ(service.current()->message, QStringLiteral("Timed out"));
    EXPECT_EQ(changed.count(), 2);

    const QString log = logText();
    EXPECT_TRUE(log.contains(QStringLiteral("] [NotificationService.cpp] banner SHOW id=ID-1 message=Key rejected\n")));
    EXPECT_TRUE(log.contains(
        QStringLiteral("] [NotificationService.cpp] banner DEDUPED same message already showing: Key rejected\n")));
    EXPECT_TRUE(log.contains(QStringLiteral("banner SHOW id=ID-1 message=Timed out\n")));

    // Cleared by a caller whose problem is gone; an empty message then shows like any other.
    service.setCurrent(std::nullopt);
    EXPECT_FALSE(service.current().has_value());
    // For readers of the variant, an invalid value stands for no banner. A showing banner comes
    // wrapped as a ServerNotification, even when its message is empty.
    EXPECT_FALSE(service.currentValue().isValid());
    service.show(QStringLiteral("ID-3"), QString());
    EXPECT_EQ(service.current()->message, QString());
    EXPECT_EQ(service.currentValue().value<ServerNotification>().id, QStringLiteral("ID-3"));
}

TEST(NotificationService, DismissClearsAnyBannerAndRecordsEachIdOnce)
{
    Settings::remove(QLatin1String(NotificationService::dismissedKey));
    NotificationService service;
    service.show(QStringLiteral("A"), QStringLiteral("Ask failed"));
    // The id need not be that of the showing banner: A disappears, yet OTHER is the id that gets
    // recorded.
    service.dismiss(QStringLiteral("OTHER"));
    EXPECT_FALSE(service.current().has_value());
    EXPECT_EQ(dismissed(), QStringList({"OTHER"}));

    // Dismissed text shows again when raised again.
    service.show(QStringLiteral("B"), QStringLiteral("Ask failed"));
    EXPECT_EQ(service.current()->id, QStringLiteral("B"));
    service.dismiss(QStringLiteral("B"));
    // By now no banner is showing. The call still has to be harmless and must not store B a second
    // time.
    service.dismiss(QStringLiteral("B"));
    QStringList ids = dismissed();
    // Sorted because the test checks which ids are stored, not their order.
    ids.sort();
    EXPECT_EQ(ids, QStringList({"B", "OTHER"}));

    // An unreadable stored value counts as empty.
    Settings::setValue(QLatin1String(NotificationService::dismissedKey), QStringLiteral("not a list"));
    service.dismiss(QStringLiteral("C"));
    EXPECT_EQ(dismissed(), QStringList({"C"}));
}

// A banner raised about the provider goes when the user picks another one; any other
// banner stays, and so does one about the provider when the pick changes nothing.
TEST(NotificationService, ABannerAboutTheProviderGoesWhenAnotherIsPicked)
{
    resetProviderEnvironment();
    struct Case {
        const char *name;
        std::function<void(NotificationService &)> raise;
        Provider picked;
        bool stays;
    };
    const QList<Case> cases{
        {"about the provider",
         [](NotificationService &s) { s.show("P", "Could not reach OpenRouter to validate key.", BannerTopic::provider); },
         Provider::ollama, false},
        {"about something else",
         [](NotificationService &s) { s.show("G", "Couldn't search the library. Please try again."); }, Provider::ollama,
         true},
        {"set directly by its raiser",
         [](NotificationService &s) { s.setCurrent(ServerNotification{"D", "Something else"}); }, Provider::ollama, true},
        {"replaced by one about something else",
         [](NotificationService &s) {
             // The second text differs from the first, so it takes over the banner along with its
             // topic, and the later pick leaves it alone.
             s.show("P", "API key is invalid. Check it in Settings.", BannerTopic::provider);
             s.show("G", "Couldn't search the library. Please try again.");
         },
         Provider::ollama, true},
        // The same text already showing keeps the showing banner, and what it is about.
        {"deduplicated into one about something else",
         [](NotificationService &s) {
             s.show("G", "Couldn't reach AI. Please try again.");
             s.show("P", "Couldn't reach AI. Please try again.", BannerTopic::provider);
         },
         Provider::ollama, true},
        {"about the provider, which was picked again",
         [](NotificationService &s) { s.show("P", "Could not reach OpenRouter to validate key.", BannerTopic::provider); },
         Provider::openrouter, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Picked before the service is built, so that the pick further down is the first change
        // the service can react to.
        ASSERT_TRUE(pickProvider(Provider::openrouter));
        NotificationService service;
        c.raise(service);
        // A copy taken before the pick. The comparison below needs the banner as it was raised,
        // with id and message, not just proof that some banner is showing.
        const std::optional<ServerNotification> raised = service.current();
        ASSERT_TRUE(raised.has_value());
        ASSERT_TRUE(pickProvider(c.picked));
        EXPECT_EQ(service.current(), c.stays ? raised : std::nullopt);
    }
    EXPECT_TRUE(logText().contains(QStringLiteral("] [NotificationService.cpp] banner CLEARED provider switched id=P\n")))
        << logText().toStdString();
}
