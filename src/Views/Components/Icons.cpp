/*
 * Resolves icon names to SVG resources and renders them as tinted images for Qt Quick. A request
 * id is split into name and colour, Icons::filePath() finds the resource, and the SVG text is
 * recoloured before it is parsed and painted onto a transparent image. Bad input never fails the
 * request: an unusable colour becomes black, an unusable size becomes 32 by 32, and an icon that
 * can't be opened leaves the image blank, with one warning per name.
 */
#include "Views/Components/Icons.h"

#include <QFile>
#include <QHash>
#include <QPainter>
#include <QMutex>
#include <QSet>
#include <QSvgRenderer>

namespace {

// Platform symbol names → Phosphor "weight/name". "ph-<name>" names map to regular/<name>.
const QHash<QString, QString> &symbolMap()
{
    // Built on the first call and only read afterwards. C++ makes the initialisation of a local
    // static thread-safe, which matters because images may be requested from another thread.
    static const QHash<QString, QString> map = {
        {QStringLiteral("magnifyingglass"), QStringLiteral("regular/magnifying-glass")},
        {QStringLiteral("xmark.circle.fill"), QStringLiteral("fill/x-circle")},
        {QStringLiteral("xmark"), QStringLiteral("regular/x")},
        {QStringLiteral("checkmark"), QStringLiteral("bold/check")},
        {QStringLiteral("checkmark.circle.fill"), QStringLiteral("fill/check-circle")},
        {QStringLiteral("chevron.up.chevron.down"), QStringLiteral("regular/caret-up-down")},
        {QStringLiteral("chevron.right"), QStringLiteral("regular/caret-right")},
        {QStringLiteral("chevron.down"), QStringLiteral("regular/caret-down")},
        {QStringLiteral("chevron.left"), QStringLiteral("regular/caret-left")},
        {QStringLiteral("plus"), QStringLiteral("regular/plus")},
        {QStringLiteral("trash"), QStringLiteral("regular/trash")},
        {QStringLiteral("doc.on.doc"), QStringLiteral("regular/copy")},
        {QStringLiteral("link"), QStringLiteral("regular/link")},
        {QStringLiteral("arrow.up.right"), QStringLiteral("regular/arrow-up-right")},
        {QStringLiteral("ellipsis"), QStringLiteral("regular/dots-three")},
        {QStringLiteral("sparkles"), QStringLiteral("regular/sparkle")},
        {QStringLiteral("gearshape"), QStringLiteral("regular/gear-six")},
        {QStringLiteral("photo"), QStringLiteral("regular/image")},
        {QStringLiteral("exclamationmark.triangle"), QStringLiteral("regular/warning")},
        {QStringLiteral("arrow.clockwise"), QStringLiteral("regular/arrow-clockwise")},
        {QStringLiteral("arrow.down.doc"), QStringLiteral("regular/file-arrow-down")},
        {QStringLiteral("arrow.up.doc"), QStringLiteral("regular/file-arrow-up")},
        {QStringLiteral("arrow.right"), QStringLiteral("regular/arrow-right")},
        {QStringLiteral("arrow.left"), QStringLiteral("regular/arrow-left")},
        {QStringLiteral("arrow.up"), QStringLiteral("regular/arrow-up")},
        {QStringLiteral("arrow.down"), QStringLiteral("regular/arrow-down")},
        {QStringLiteral("return"), QStringLiteral("regular/arrow-elbow-down-left")},
        {QStringLiteral("pencil"), QStringLiteral("regular/pencil-simple")},
        {QStringLiteral("tray"), QStringLiteral("regular/tray")},
        {QStringLiteral("tag"), QStringLiteral("regular/tag")},
        {QStringLiteral("lightbulb"), QStringLiteral("regular/lightbulb")},
        {QStringLiteral("globe"), QStringLiteral("regular/globe")},
        {QStringLiteral("play.fill"), QStringLiteral("fill/play")},
        {QStringLiteral("exclamationmark.triangle.fill"), QStringLiteral("fill/warning")},
        {QStringLiteral("bubble.left"), QStringLiteral("regular/chat")},
        // An asset named after its weight.
        {QStringLiteral("ph-lightning-bold"), QStringLiteral("bold/lightning")},
        {QStringLiteral("checkmark.seal.fill"), QStringLiteral("fill/seal-check")},
        {QStringLiteral("wand.and.stars"), QStringLiteral("regular/magic-wand")},
        {QStringLiteral("circle.slash"), QStringLiteral("regular/prohibit")},
        {QStringLiteral("exclamationmark.circle"), QStringLiteral("regular/warning-circle")},
        {QStringLiteral("cpu"), QStringLiteral("regular/cpu")},
        {QStringLiteral("key.slash"), QStringLiteral("regular/key")},
        {QStringLiteral("bell.fill"), QStringLiteral("fill/bell")},
        {QStringLiteral("sidebar.left"), QStringLiteral("regular/sidebar-simple")},
        {QStringLiteral("play.circle.fill"), QStringLiteral("fill/play-circle")},
        {QStringLiteral("ph-play-circle-fill"), QStringLiteral("fill/play-circle")},
        {QStringLiteral("camera.fill"), QStringLiteral("fill/camera")},
    };
    return map;
}

} // namespace

QString Icons::filePath(const QString &name)
{
    // The map first: a few assets are named after a weight other than regular.
    QString entry = symbolMap().value(name);
    // Cuts the three characters of "ph-", so "ph-trash" becomes "regular/trash". A name that ends
    // in a weight needs its own map entry, since "ph-lightning-bold" would otherwise look for
    // "regular/lightning-bold".
    if (entry.isEmpty() && name.startsWith(QLatin1String("ph-")))
        entry = QStringLiteral("regular/") + name.mid(3);
    if (entry.isEmpty())
        return {};
    const QString path = QStringLiteral(":/quenlo/icons/") + entry + QStringLiteral(".svg");
    // A mapped name can still lack its resource, so the file itself is checked; callers get either
    // a path that exists or an empty string.
    return QFile::exists(path) ? path : QString();
}

IconImageProvider::IconImageProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}

QImage IconImageProvider::requestImage(const QString &id, QSize *size, const QSize &requestedSize)
{
    // Split at the last slash: "trash/ff0000" gives the name "trash" and the colour "ff0000". An
    // id with no slash is all name and is drawn black.
    const qsizetype slash = id.lastIndexOf(QLatin1Char('/'));
    const QString name = slash < 0 ? id : id.left(slash);
    QString color = slash < 0 ? QStringLiteral("000000") : id.mid(slash + 1);
    // Both tests are needed: the length rules out the shorter and longer hex forms Qt also accepts
    // after a "#", and the name check rules out six characters that aren't hex digits. What passes
    // is plain ASCII, so it can go into the SVG text unescaped.
    if (color.size() != 6 || !QColor::isValidColorName(QLatin1Char('#') + color))
        color = QStringLiteral("000000");
    // A request that gives only one dimension counts as empty too and gets the default size.
    const QSize target = requestedSize.isValid() && !requestedSize.isEmpty() ? requestedSize : QSize(32, 32);
    QImage image(target, QImage::Format_ARGB32_Premultiplied);
    // A new QImage has uninitialised pixels; clearing them gives the icon its transparent
    // background and makes the early return below a blank image.
    image.fill(Qt::transparent);
    if (size)
        *size = target;
    // An unknown name gives an empty path, which fails to open and so takes the same branch as a
    // missing file.
    QFile file(Icons::filePath(name));
    if (!file.open(QIODevice::ReadOnly)) {
        // A name missing from the map or from icons.txt draws nothing; say which, once per run.
        static QMutex mutex; // images may be requested from the loader thread
        static QSet<QString> reported;
        // Held until the return, so two threads asking for the same missing icon can't both report
        // it or change the set together.
        QMutexLocker lock(&mutex);
        if (!reported.contains(name)) {
            reported.insert(name);
            qWarning("icon \"%s\" is not built in (src/Views/Components/icons.txt, Icons.cpp)", qPrintable(name));
        }
        return image;
    }
    QByteArray svg = file.readAll();
    // The tint is put in as text before the renderer parses the SVG. Only parts drawn with
    // currentColor take it; a colour written out in the file stays as it is.
    svg.replace("currentColor", "#" + color.toLatin1());
    QSvgRenderer renderer(svg);
    QPainter painter(&image);
    // With no bounds given, the drawing is scaled to the painter's whole viewport, here the full
    // target image.
    renderer.render(&painter);
    return image;
}
