#pragma once

#include <QQuickImageProvider>
#include <QString>

// One map from the icon names screens use (the "ph-*" names and the platform symbol
// names such as "magnifyingglass") to the Phosphor SVG drawn for them.
namespace Icons {
// The resource path of the SVG for a name; empty when the name is unknown.
QString filePath(const QString &name);
} // namespace Icons

// image://zoicon/<name>/<rrggbb>: the named icon rendered at the requested size with its
// shapes filled in the given colour, so the tint is exact with every scene-graph back end.
class IconImageProvider : public QQuickImageProvider {
public:
    IconImageProvider();
    QImage requestImage(const QString &id, QSize *size, const QSize &requestedSize) override;
};
