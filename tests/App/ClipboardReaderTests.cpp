// The clipboard (and the primary selection) read on a connection of its own,
// against real owners on a private Xvfb: xclip serving text and large images
// (sent in pieces), no owner at all, and an owner that never answers.
#include "App/ClipboardReader.h"

#include "support/HttpTestServer.h"
#include "support/SilentClipboardOwner.h"
#include "support/XSession.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QMimeData>
#include <QRandomGenerator>

using namespace std::chrono_literals;

namespace {

XSession::Options bareServer()
{
    XSession::Options options;
    options.compositor = false;
    options.tray = false;
    return options;
}

// Waits until xclip has taken the clipboard and answers for it.
bool waitForOwner(const XSession &x)
{
    return waitUntil([&] { return ClipboardReader::ownerAnswers(x.display().toLatin1(), 1s); }, 5000);
}

} // namespace

TEST(ClipboardReader, ReadsTextAndImagesWholeAndGivesUpOnAnOwnerThatNeverAnswers)
{
    XSession x(bareServer());
    ASSERT_TRUE(x.isRunning());
    const QByteArray display = x.display().toLatin1();

    // Nobody owns the clipboard: an empty copy, at once.
    const auto empty = ClipboardReader::readFromX11(display, 1500ms);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->formats().isEmpty());

    // Text, in UTF-8.
    x.startClient(QStringLiteral("xclip"), {QStringLiteral("-quiet"), QStringLiteral("-selection"), QStringLiteral("clipboard")},
                  QStringLiteral("naïve café ✓").toUtf8());
    ASSERT_TRUE(waitForOwner(x));
    ASSERT_TRUE(waitUntil([&] {
        const auto text = ClipboardReader::readFromX11(display, 1500ms);
        return text && text->text() == QStringLiteral("naïve café ✓");
    },
                          5000));

    // Images far larger than one request: they come in pieces and arrive whole.
    struct Case {
        const char *name;
        qsizetype bytes;
    };
    const Case cases[] = {{"small", 2000}, {"just over one piece", 300 * 1024}, {"several megabytes", 3 * 1024 * 1024}};
    QRandomGenerator random(23);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QByteArray bytes(c.bytes, Qt::Uninitialized);
        for (char &b : bytes)
            b = char(random.bounded(256));
        const QString path = QDir::temp().filePath(QStringLiteral("clipboard-%1.png").arg(c.bytes));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        file.close();
        x.startClient(QStringLiteral("xclip"), {QStringLiteral("-quiet"), QStringLiteral("-selection"), QStringLiteral("clipboard"),
                                                QStringLiteral("-t"), QStringLiteral("image/png"), QStringLiteral("-i"), path});
        // Until this xclip has taken over from the last one, the last image is read.
        qsizetype got = -1;
        EXPECT_TRUE(waitUntil([&] {
            const auto read = ClipboardReader::readFromX11(display, 1500ms);
            got = read ? read->data(QStringLiteral("image/png")).size() : -1;
            return read && read->data(QStringLiteral("image/png")) == bytes;
        },
                              10000))
            << "last read " << got << " bytes of " << bytes.size();
        QFile::remove(path);
    }

    // An owner that never answers: nothing, within the limit.
    SilentClipboardOwner silent(x.display());
    ASSERT_TRUE(silent.owns());
    EXPECT_FALSE(ClipboardReader::readFromX11(display, 500ms));
    EXPECT_FALSE(ClipboardReader::ownerAnswers(display, 500ms));
    EXPECT_FALSE(ClipboardReader::readTextFromX11(display, QClipboard::Clipboard, 500ms));

    // The primary selection is read on its own: text there, none on the silent clipboard.
    EXPECT_EQ(ClipboardReader::readTextFromX11(display, QClipboard::Selection, 500ms), QString());
    x.startClient(QStringLiteral("xclip"), {QStringLiteral("-quiet"), QStringLiteral("-selection"), QStringLiteral("primary")},
                  QStringLiteral("sélection").toUtf8());
    EXPECT_TRUE(waitUntil([&] {
        return ClipboardReader::readTextFromX11(display, QClipboard::Selection, 1500ms) == QStringLiteral("sélection");
    },
                          5000));
    SilentClipboardOwner silentPrimary(x.display(), "PRIMARY");
    ASSERT_TRUE(silentPrimary.owns());
    EXPECT_FALSE(ClipboardReader::readTextFromX11(display, QClipboard::Selection, 500ms));
}

// An X server that cannot be reached (it stopped) is not a clipboard without
// an owner: every read says it could not read, so no paste takes the
// selection away as it would for an empty clipboard.
TEST(ClipboardReader, AnXServerOutOfReachIsNotAnEmptyClipboard)
{
    QByteArray display;
    {
        XSession x(bareServer());
        ASSERT_TRUE(x.isRunning());
        display = x.display().toLatin1();
        // It answered while it ran: nobody owned the clipboard.
        const auto empty = ClipboardReader::readFromX11(display, 500ms);
        ASSERT_TRUE(empty);
        EXPECT_TRUE(empty->formats().isEmpty());
        EXPECT_EQ(ClipboardReader::readTextFromX11(display, QClipboard::Clipboard, 500ms), QString());
    }
    EXPECT_FALSE(ClipboardReader::readFromX11(display, 500ms));
    EXPECT_FALSE(ClipboardReader::readTextFromX11(display, QClipboard::Clipboard, 500ms));
    EXPECT_FALSE(ClipboardReader::readTextFromX11(display, QClipboard::Selection, 500ms));
    EXPECT_FALSE(ClipboardReader::ownerAnswers(display, 500ms));
}
