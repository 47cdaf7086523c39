// The gallery tool draws every swatch of the showcase in exactly its palette colour,
// on the palettes' backgrounds, in both schemes.
#include "Views/Components/Palettes.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

namespace {

struct Grab {
    // Null when the tool wrote no readable PNG, which checkScheme() tests before sampling.
    QImage image;
    // Maps each mark name to an object with x, y, width and height, used directly as pixel
    // positions in the image. Stays empty if the JSON can't be opened.
    QJsonObject marks;
};

// Runs the gallery as a separate process and loads the two files it writes. The checks here are
// EXPECT because gtest's fatal ASSERT only works in functions returning void, so a failed run
// still returns a Grab and the caller has to test it.
Grab grabGallery(const QString &scheme)
{
    // Deleted with its contents on return, so both files must be read into memory before then.
    QTemporaryDir dir;
    const QString png = dir.filePath(QStringLiteral("gallery.png"));
    const QString json = dir.filePath(QStringLiteral("marks.json"));
    QProcess gallery;
    // Lets the tool's error output show up in the test log.
    gallery.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    gallery.start(QStringLiteral(QUENLO_BINARY_DIR "/quenlo-gallery"),
                  {scheme, QStringLiteral("--grab"), png, QStringLiteral("--marks"), json});
    // False if the process never started or is still running after 60 seconds.
    EXPECT_TRUE(gallery.waitForFinished(60000));
    EXPECT_EQ(gallery.exitCode(), 0);
    Grab grab;
    grab.image = QImage(png).convertToFormat(QImage::Format_RGB32);
    QFile file(json);
    if (file.open(QIODevice::ReadOnly))
        grab.marks = QJsonDocument::fromJson(file.readAll()).object();
    return grab;
}

// Samples the single pixel in the middle of a mark, so edges and rounded corners don't matter.
// Fractions are cut off: x 10 and width 25 give 22. An unknown mark yields an invalid colour.
QColor centreColour(const Grab &grab, const QString &mark)
{
    const QJsonObject r = grab.marks.value(mark).toObject();
    if (r.isEmpty())
        return {};
    const QPoint centre(int(r.value(QStringLiteral("x")).toDouble() + r.value(QStringLiteral("width")).toDouble() / 2),
                        int(r.value(QStringLiteral("y")).toDouble() + r.value(QStringLiteral("height")).toDouble() / 2));
    return grab.image.pixelColor(centre);
}

// Compares one grab with palettes built for the same scheme; flag and dark must therefore agree.
// It returns void so that ASSERT can stop it early.
void checkScheme(const QString &flag, bool dark)
{
    const Grab grab = grabGallery(flag);
    ASSERT_FALSE(grab.image.isNull());
    // The whole page, not a window-sized slice of it.
    EXPECT_GT(grab.image.height(), 2500);
    ZoColors zo(dark);
    QNColors qn(dark);

    const char *rows[] = {"accent", "connection", "surface", "raised", "onSurface", "muted", "border",
                          "success", "destructive", "accentText", "tooltipSurface"};
    for (const char *row : rows) {
        // Looked up by property name, so each entry must match both a palette property and the
        // mark's middle part.
        const QColor expected = zo.property(row).value<QColor>();
        // name() gives #rrggbb, which leaves alpha out of the comparison and makes failures
        // readable.
        EXPECT_EQ(centreColour(grab, QStringLiteral("colorRow:") + QLatin1String(row) + QStringLiteral("/swatch")).name(),
                  expected.name())
            << row << (dark ? " dark" : " light");
    }
    const char *cards[] = {"essay", "research", "news", "technical", "discussion", "default"};
    for (const char *card : cards)
        EXPECT_EQ(centreColour(grab, QStringLiteral("cardColor:") + QLatin1String(card)).name(),
                  zo.cardColor(QLatin1String(card)).name())
            << card;
    const char *qnSwatches[] = {"primary", "accent", "surface", "danger", "success", "line"};
    for (const char *swatch : qnSwatches)
        EXPECT_EQ(centreColour(grab, QStringLiteral("qnSwatch:") + QLatin1String(swatch)).name(),
                  qn.property(swatch).value<QColor>().name())
            << swatch;

    // The page's canvas is the palette's surface; the QN gallery's is its canvas colour.
    EXPECT_EQ(grab.image.pixelColor(4, 4).name(), zo.surface().name());
    const QJsonObject qnRect = grab.marks.value(QStringLiteral("qnShowcase")).toObject();
    // Without this stop, an empty rectangle would put the sample at (12, 40) of the page itself.
    ASSERT_FALSE(qnRect.isEmpty());
    // An offset from the showcase's top-left corner rather than its centre: a showcase at (0, 100)
    // is sampled at (12, 140).
    const QPoint insideQn(int(qnRect.value(QStringLiteral("x")).toDouble() + 12),
                          int(qnRect.value(QStringLiteral("y")).toDouble() + 40));
    EXPECT_EQ(grab.image.pixelColor(insideQn).name(), qn.canvas().name());
}

} // namespace

TEST(GalleryGrab, LightSwatchesAndCanvasHaveTheirPaletteColours)
{
    checkScheme(QStringLiteral("--light"), false);
}

TEST(GalleryGrab, DarkSwatchesAndCanvasHaveTheirPaletteColours)
{
    checkScheme(QStringLiteral("--dark"), true);
}
