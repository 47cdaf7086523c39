/*
 * Lays out visible children in wrapping rows and reports the height they need as the implicit
 * height. arrange() is pure arithmetic on sizes; relayout() collects the sizes, calls it and
 * applies the result. Added or removed children, a child's implicit size or visibility, the
 * spacing and the item's own width each trigger relayout().
 */
#include "Views/Components/FlowLayout.h"

FlowLayout::Arrangement FlowLayout::arrange(const QList<QSizeF> &sizes, qreal width, qreal spacing)
{
    Arrangement result;
    qreal x = 0, y = 0, rowHeight = 0;
    for (const QSizeF &size : sizes) {
        // With width 100, spacing 10 and items 40, 50 and 30 wide, all 20 high, the second ends
        // exactly at 100 and stays; the third would start at 110, so it goes to x 0, y 30, and the
        // total height is 50.
        if (x + size.width() > width && x > 0) {
            x = 0;
            y += rowHeight + spacing;
            rowHeight = 0;
        }
        result.positions.append(QPointF(x, y));
        rowHeight = std::max(rowHeight, size.height());
        x += size.width() + spacing;
    }
    result.size = QSizeF(std::max<qreal>(width, 0), y + rowHeight);
    return result;
}

// Placement is cheap (one pass over the children), so it runs at once on every change:
// the owner then reads the right height in the same turn, not only after the next frame.
FlowLayout::FlowLayout(QQuickItem *parent) : QQuickItem(parent) {}

void FlowLayout::setSpacing(qreal spacing)
{
    if (qFuzzyCompare(spacing, m_spacing))
        return;
    m_spacing = spacing;
    emit spacingChanged();
    relayout();
}

void FlowLayout::watch(QQuickItem *child)
{
    connect(child, &QQuickItem::implicitWidthChanged, this, &FlowLayout::relayout, Qt::UniqueConnection);
    connect(child, &QQuickItem::implicitHeightChanged, this, &FlowLayout::relayout, Qt::UniqueConnection);
    connect(child, &QQuickItem::visibleChanged, this, &FlowLayout::relayout, Qt::UniqueConnection);
}

void FlowLayout::itemChange(ItemChange change, const ItemChangeData &data)
{
    if (change == ItemChildAddedChange) {
        watch(data.item);
        relayout();
    } else if (change == ItemChildRemovedChange) {
        // A removed child may live on under another parent, and its changes must no longer move
        // this layout's children.
        disconnect(data.item, nullptr, this, nullptr);
        relayout();
    }
    QQuickItem::itemChange(change, data);
}

void FlowLayout::geometryChange(const QRectF &newGeometry, const QRectF &oldGeometry)
{
    QQuickItem::geometryChange(newGeometry, oldGeometry);
    // Only the width affects wrapping. Ignoring height changes also keeps the setImplicitHeight()
    // in relayout() from starting another pass.
    if (newGeometry.width() != oldGeometry.width())
        relayout();
}

void FlowLayout::updatePolish()
{
    relayout();
}

void FlowLayout::relayout()
{
    QList<QQuickItem *> items;
    QList<QSizeF> sizes;
    for (QQuickItem *child : childItems()) {
        if (!child->isVisible())
            continue;
        // Hidden children are skipped in both lists, so the same index means the same child in
        // items, sizes and positions.
        items.append(child);
        sizes.append(QSizeF(child->implicitWidth(), child->implicitHeight()));
    }
    const Arrangement arrangement = arrange(sizes, width(), m_spacing);
    for (qsizetype i = 0; i < items.size(); ++i) {
        items[i]->setPosition(arrangement.positions[i]);
        items[i]->setSize(sizes[i]);
    }
    setImplicitHeight(arrangement.size.height());
}
