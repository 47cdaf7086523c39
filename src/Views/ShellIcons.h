#pragma once

#include <QQuickImageProvider>

// Monochrome icons tinted in one colour: "image://shellicon/<name>/<#rrggbb>"
// draws icons/<name>.svg of the shell's resources filled with that colour, so
// the same picture serves every palette role without a shader.
class ShellIcons : public QQuickImageProvider {
public:
    ShellIcons();
    QImage requestImage(const QString &id, QSize *size, const QSize &requestedSize) override;

    // The tinted image of an icon at a size; null for an unknown name.
    static QImage render(const QString &name, const QColor &color, QSize size);
};
