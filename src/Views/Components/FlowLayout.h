#pragma once

#include <QList>
#include <QPointF>
#include <QQuickItem>
#include <QSizeF>

// Places its children left to right at their implicit sizes and wraps them into rows
// that start at the left edge, `spacing` apart in both directions. A child that would
// end past the right edge starts a new row unless it is the row's first; it is never
// stretched or shrunk. Its own height is that of all rows; its width is what it is given
// (QML's Flow differs when it has no width).
class FlowLayout : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(qreal spacing READ spacing WRITE setSpacing NOTIFY spacingChanged)

public:
    struct Arrangement {
        QList<QPointF> positions;
        QSizeF size;
    };
    // The placement of items of the given sizes within `width` (0 when none is given).
    static Arrangement arrange(const QList<QSizeF> &sizes, qreal width, qreal spacing);

    explicit FlowLayout(QQuickItem *parent = nullptr);
    qreal spacing() const { return m_spacing; }
    void setSpacing(qreal spacing);
    // Places the children now (normally done before the next frame).
    Q_INVOKABLE void relayout();

signals:
    void spacingChanged();

protected:
    void itemChange(ItemChange change, const ItemChangeData &data) override;
    void geometryChange(const QRectF &newGeometry, const QRectF &oldGeometry) override;
    void updatePolish() override;

private:
    void watch(QQuickItem *child);
    qreal m_spacing = 0;
};
