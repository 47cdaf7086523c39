/*
 * Checks how items of given sizes are laid out in wrapping rows, first as pure geometry and then
 * on live items. The table test feeds sizes, a width and a spacing of 8 to the static arrange()
 * and compares positions and total size. The item test drives relayout() on a real FlowLayout,
 * changing its width and a child's visibility between passes.
 */
#include "Views/Components/FlowLayout.h"

#include <gtest/gtest.h>

#include <QQuickItem>

namespace {
using Points = QList<QPointF>;
}

TEST(FlowLayout, PlacementCases)
{
    const struct {
        const char *name;
        QList<QSizeF> sizes;
        qreal width;
        // One top-left corner per size, in order. In the first case 80 + 8 + 80 = 168 fits in 200,
        // but 168 + 8 + 80 = 256 does not, so the third item drops to y = 30 + 8 = 38.
        Points positions;
        // The width is the one passed in, even when an item sticks out; the height ends at the
        // last row's bottom, 38 + 25 = 63 in the first case.
        QSizeF size;
    } cases[] = {
        {"two share a row, the third wraps", {{80, 20}, {80, 30}, {80, 25}}, 200, {{0, 0}, {88, 0}, {0, 38}}, {200, 63}},
        {"ending exactly at the edge still fits", {{96, 10}, {96, 10}}, 200, {{0, 0}, {104, 0}}, {200, 10}},
        {"one pixel more wraps", {{96, 10}, {97, 10}}, 200, {{0, 0}, {0, 18}}, {200, 28}},
        {"too wide stands alone and sticks out", {{50, 10}, {300, 12}, {40, 14}}, 200, {{0, 0}, {0, 18}, {0, 38}}, {200, 52}},
        {"first too wide item stays on the first row", {{300, 10}, {20, 10}}, 200, {{0, 0}, {0, 18}}, {200, 28}},
        {"no width: every item after the first on its own row", {{10, 10}, {10, 10}, {10, 10}}, 0, {{0, 0}, {0, 18}, {0, 36}}, {0, 46}},
        {"no items", {}, 120, {}, {120, 0}},
        // clang-format off
        {"rows are as tall as their tallest item", {{40, 5}, {40, 30}, {40, 8}, {40, 4}}, 100,
         {{0, 0}, {48, 0}, {0, 38}, {48, 38}}, {100, 46}},
        // clang-format on
    };
    for (const auto &c : cases) {
        const FlowLayout::Arrangement a = FlowLayout::arrange(c.sizes, c.width, 8);
        EXPECT_EQ(a.positions, c.positions) << c.name;
        EXPECT_EQ(a.size, c.size) << c.name;
    }
}

TEST(FlowLayout, ItemPlacesChildrenAtTheirImplicitSizes)
{
    FlowLayout flow;
    flow.setSpacing(8);
    flow.setWidth(200);
    QList<QQuickItem *> children;
    for (int i = 0; i < 3; ++i) {
        auto *child = new QQuickItem(&flow);
        child->setParentItem(&flow);
        child->setImplicitWidth(80);
        // Heights of 20, 21 and 22 make the first row 21 tall, so the third child lands at 21 + 8
        // = 29.
        child->setImplicitHeight(20 + i);
        children.append(child);
    }
    flow.relayout();
    EXPECT_EQ(children[0]->position(), QPointF(0, 0));
    EXPECT_EQ(children[1]->position(), QPointF(88, 0));
    EXPECT_EQ(children[2]->position(), QPointF(0, 29));
    EXPECT_EQ(children[2]->size(), QSizeF(80, 22));
    // The third child's top plus its height: 29 + 22.
    EXPECT_EQ(flow.implicitHeight(), 51);
    // A narrower width re-flows; a hidden child takes no place.
    children[1]->setVisible(false);
    flow.setWidth(100);
    flow.relayout();
    // Only the first child's height counts above it now, 20 + 8; a counted hidden child would push
    // it further down.
    EXPECT_EQ(children[2]->position(), QPointF(0, 28));
}
