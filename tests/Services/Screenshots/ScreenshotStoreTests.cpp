/*
 * Exercises saving, path checking, addressing and loading of screenshots against a real folder.
 * The fixture points the base path setting at a fresh temporary directory, so the images land
 * under its data folder, and clears the setting afterwards. The tests compare returned values with
 * what is on disk and with the text of the log file. That text is searched as a whole, so finding
 * a line shows only that it was written at some point before the check.
 */
#include "Services/Screenshots/ScreenshotStore.h"

#include "Platform/Paths.h"
#include "Platform/Settings.h"
#include "Platform/FileLogger.h"
#include "support/TestFiles.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPainter>
#include <QRegularExpression>
#include <QTemporaryDir>

namespace {

// Flushing comes first, as lines the logger still holds would be absent from the file read here.
QString logText()
{
    FileLogger::flush();
    return QString::fromUtf8(readAll(FileLogger::logFilePath()));
}

// The background is transparent and the square opaque, so a comparison after saving also covers
// the alpha channel.
QImage sampleImage(int width = 40, int height = 30)
{
    QImage image(width, height, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.fillRect(5, 5, 10, 10, QColor(200, 20, 20));
    return image;
}

class ScreenshotStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without
        // its own folder.
        ASSERT_TRUE(base.isValid());
        Settings::setValue(QString::fromLatin1(SettingKey::basePath), base.path());
    }
    void TearDown() override { Settings::remove(QString::fromLatin1(SettingKey::basePath)); }

    QTemporaryDir base;
};

TEST_F(ScreenshotStoreTest, SaveCreatesTheFoldersAndWritesAPng)
{
    ASSERT_FALSE(QDir(base.filePath("data")).exists());
    const QImage image = sampleImage();
    const std::optional<QString> relative = ScreenshotStore::save(image);
    ASSERT_TRUE(relative.has_value());
    // The 36 characters are 32 hex digits and 4 hyphens, without braces; the class admits upper
    // case only.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^screenshots/[0-9A-F-]{36}\\.png$")).match(*relative).hasMatch()) << relative->toStdString();

    const QString file = base.filePath("data/" + *relative);
    QImage written;
    ASSERT_TRUE(written.load(file, "PNG"));
    // The PNG reader picks its own pixel format, so the image is brought back to that of the
    // sample before the pixels are compared.
    EXPECT_EQ(written.convertToFormat(QImage::Format_ARGB32), image);
    EXPECT_TRUE(logText().contains(QStringLiteral("  ✓ Successfully wrote PNG file")));
    // The owner's alone, like the rest of the library.
    EXPECT_EQ(QFileInfo(file).permissions() & 0x0777, QFile::ReadUser | QFile::WriteUser);
    // Qt keeps user, group and other in one hex digit each; the mask 0x0777 drops the separate
    // owner digit, and equality then means group and others have no access. Folders also need the
    // execute bit to be entered.
    for (const char *folder : {"data", "data/screenshots"})
        EXPECT_EQ(QFileInfo(base.filePath(folder)).permissions() & 0x0777, QFile::ReadUser | QFile::WriteUser | QFile::ExeUser)
            << folder;

    // The same image saved again gets a new name: equal content is not merged.
    const auto second = ScreenshotStore::save(image);
    ASSERT_TRUE(second.has_value());
    EXPECT_NE(*second, *relative);
}

TEST_F(ScreenshotStoreTest, SaveFailsCleanlyWhereTheFolderCannotBeMade)
{
    QFile blocker(base.filePath("data"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly)); // a file where the folder should be
    blocker.close();
    EXPECT_EQ(ScreenshotStore::save(sampleImage()), std::nullopt);
    EXPECT_TRUE(logText().contains(QStringLiteral("  ✗ Failed to create directory: ")));
    // With the blocking file gone, the next failure can come only from the null image.
    QFile::remove(base.filePath("data"));
    EXPECT_EQ(ScreenshotStore::save(QImage()), std::nullopt);
    EXPECT_TRUE(logText().contains(QStringLiteral("  ✗ Failed to get TIFF representation")));
}

TEST_F(ScreenshotStoreTest, OnlyScreenshotPathsAreAccepted)
{
    // Lower-case names pass although save writes upper case. The row ending in a newline matters
    // because a regular expression's $ also matches just before a final newline.
    const struct {
        const char *path;
        bool valid;
    } cases[] = {
        {"screenshots/0F8FAD5B-D9CB-469F-A165-70867728950E.png", true},
        {"screenshots/0f8fad5b-d9cb-469f-a165-70867728950e.png", true},
        {"screenshots/../tovi.db", false},
        {"../screenshots/0F8FAD5B-D9CB-469F-A165-70867728950E.png", false},
        {"/etc/passwd", false},
        {"screenshots/0F8FAD5B-D9CB-469F-A165-70867728950E.png/../../x", false},
        {"screenshots/{0F8FAD5B-D9CB-469F-A165-70867728950E}.png", false},
        {"screenshots/0F8FAD5B-D9CB-469F-A165-70867728950E.jpg", false},
        {"screenshots/0F8FAD5B-D9CB-469F-A165-70867728950E.png\n", false},
        {"", false},
    };
    for (const auto &c : cases) {
        const QString path = QString::fromLatin1(c.path);
        EXPECT_EQ(ScreenshotStore::isValidRelativePath(path), c.valid) << c.path;
        EXPECT_EQ(ScreenshotStore::filePath(path).has_value(), c.valid) << c.path;
        // A nullopt from load could also mean a missing file; the empty address is what shows a
        // rejection, since a valid path gets one even when its file is missing.
        if (!c.valid) {
            EXPECT_TRUE(ScreenshotStore::url(path).isEmpty()) << c.path;
            EXPECT_EQ(ScreenshotStore::load(path), std::nullopt) << c.path;
        }
    }
    EXPECT_EQ(ScreenshotStore::filePath("screenshots/0F8FAD5B-D9CB-469F-A165-70867728950E.png"),
              base.path() + "/data/screenshots/0F8FAD5B-D9CB-469F-A165-70867728950E.png");
}

TEST_F(ScreenshotStoreTest, UrlOfAMissingFileStillGivesTheAddressAfterListingTheFolder)
{
    // Saving first creates the folder and gives the listing one entry to show.
    const auto saved = ScreenshotStore::save(sampleImage());
    ASSERT_TRUE(saved.has_value());
    const QString missing = QStringLiteral("screenshots/11111111-2222-3333-4444-555555555555.png");
    const QUrl url = ScreenshotStore::url(missing);
    EXPECT_EQ(url, QUrl::fromLocalFile(base.path() + "/data/" + missing));
    const QString log = logText();
    EXPECT_TRUE(log.contains(QStringLiteral("  ⚠️ File NOT found at path")));
    // The section after the first slash is the bare file name, which is how the listing prints it.
    EXPECT_TRUE(log.contains(QStringLiteral("    - ") + saved->section(u'/', 1)));
    EXPECT_EQ(ScreenshotStore::url(*saved), QUrl::fromLocalFile(base.path() + "/data/" + *saved));
}

TEST_F(ScreenshotStoreTest, LoadReadsTheDiskOnceAndRetriesAfterAMiss)
{
    const QString relative = QStringLiteral("screenshots/ABCDEF01-2345-6789-ABCD-EF0123456789.png");
    EXPECT_EQ(ScreenshotStore::load(relative), std::nullopt);
    EXPECT_TRUE(logText().contains(QStringLiteral("  ⚠️ File does not exist at path")));

    // Written after the miss: the next load finds it (misses are not cached).
    QDir().mkpath(Paths::screenshotsDirectory());
    // 64 by 48 differs from the default sample size, so the logged size must come from this file.
    const QImage image = sampleImage(64, 48);
    ASSERT_TRUE(image.save(base.filePath("data/" + relative), "PNG"));
    const auto loaded = ScreenshotStore::load(relative);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->size(), QSize(64, 48));
    EXPECT_TRUE(logText().contains(QStringLiteral("  ✓ Successfully loaded image: (64.0, 48.0)")));

    // The second load comes from memory: the file is gone and nothing new is logged.
    ASSERT_TRUE(QFile::remove(base.filePath("data/" + relative)));
    // Measured after the first load has logged its lines; an equal size later means that the
    // second load added none.
    const qsizetype logSize = logText().size();
    const auto cached = ScreenshotStore::load(relative);
    ASSERT_TRUE(cached.has_value());
    EXPECT_EQ(*cached, *loaded);
    EXPECT_EQ(logText().size(), logSize);
}

TEST_F(ScreenshotStoreTest, UndecodableFileIsReportedAsSuch)
{
    const QString relative = QStringLiteral("screenshots/ABCDEF01-2345-6789-ABCD-000000000000.png");
    QDir().mkpath(Paths::screenshotsDirectory());
    // A fatal failure inside a helper returns only from the helper; the macro also stops the test.
    ASSERT_NO_FATAL_FAILURE(writeFile(base.filePath("data/" + relative), "not a png"));
    EXPECT_EQ(ScreenshotStore::load(relative), std::nullopt);
    EXPECT_TRUE(logText().contains(QStringLiteral("  ⚠️ File exists but NSImage init failed")));
}

} // namespace
