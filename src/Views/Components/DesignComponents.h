#pragma once

class QQmlEngine;

// What an engine needs before it loads a screen drawn with Quenlo.Components: the
// module's types and import path, and the icon images.
void setUpDesignComponents(QQmlEngine &engine);
// Inter as the application font and JetBrains Mono as the monospaced one, loaded from
// their installed files so that every machine draws the same letters.
void installDesignFonts();

#include <QObject>
#include <QtQml/qqmlregistration.h>

// Font families for QML: Inter as the system font, JetBrains Mono as the monospaced one.
class ZoFonts : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QString system READ system CONSTANT)
    Q_PROPERTY(QString mono READ mono CONSTANT)

public:
    static QString system() { return QStringLiteral("Inter"); }
    static QString mono() { return QStringLiteral("JetBrains Mono"); }
};
