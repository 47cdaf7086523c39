/*
 * Serves tinted icons to QML image requests. requestImage splits the id into a name and a colour
 * and settles the size, then render rasterises the SVG onto a transparent image and recolours it.
 */
#include "Views/ShellIcons.h"

#include <QFile>
#include <QPainter>
#include <QRegularExpression>
#include <QSvgRenderer>

ShellIcons::ShellIcons() : QQuickImageProvider(QQuickImageProvider::Image) {}

QImage ShellIcons::render(const QString &name, const QColor &color, QSize size)
{
    // Only plain names: the id can never reach another resource or a file.
    static const QRegularExpression plain(QStringLiteral("^[a-z0-9-]+$"));
    if (!plain.match(name).hasMatch())
        return {};
    QSvgRenderer svg(QStringLiteral(":/qt/qml/Quenlo/Shell/icons/") + name + QStringLiteral(".svg"));
    if (!svg.isValid())
        return {};
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    svg.render(&painter);
    // SourceIn scales the fill by the alpha already drawn, so the SVG's shape and soft edges
    // survive while its own colours are replaced.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(image.rect(), color);
    return image;
}

QImage ShellIcons::requestImage(const QString &id, QSize *size, const QSize &requestedSize)
{
    const QString name = id.section(QLatin1Char('/'), 0, 0);
    // "gear/#ff0000" gives "gear" and red; a missing or unparsable colour turns black below.
    const QColor color(id.section(QLatin1Char('/'), 1));
    const QSize wanted = requestedSize.isValid() && !requestedSize.isEmpty() ? requestedSize : QSize(48, 48);
    QImage image = render(name, color.isValid() ? color : QColor(Qt::black), wanted);
    // A failed render reports a 0x0 size.
    if (size)
        *size = image.size();
    return image;
}
