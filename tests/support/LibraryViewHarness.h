#pragma once
// What the library window's view tests share: the window's content loaded in
// a QQuickView over a given store.
#include "Models/Store.h"
#include "Views/Components/DesignComponents.h"
#include "Views/Library/CaptureActions.h"
#include "Views/Library/LibraryViews.h"
#include "Views/Shell/ShellViews.h"

#include <gtest/gtest.h>

#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QTest>
#include <QUrl>

// LibraryView.qml in `view` (980 × 640), searching `store`, on screen.
inline void loadLibraryView(QQuickView &view, Store &store)
{
    CaptureActionsObject::shared().setStore(&store);
    installDesignFonts();
    setUpDesignComponents(*view.engine());
    setUpLibraryViews(*view.engine());
    setUpShellViews(*view.engine());
    view.setInitialProperties({{QStringLiteral("store"), QVariant::fromValue<QObject *>(&store)}});
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    view.resize(980, 640);
    view.setSource(QUrl(QStringLiteral("qrc:/Quenlo/Library/src/Views/Library/LibraryView.qml")));
    ASSERT_EQ(view.status(), QQuickView::Ready) << view.errors().value(0).toString().toStdString();
    QMetaObject::invokeMethod(view.rootObject(), "bind");
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
}
