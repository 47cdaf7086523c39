#pragma once

#include "Views/Components/Appearance.h"

#include <QObject>
#include <QtQml/qqmlregistration.h>

#include <QDBusMessage>

// The colour scheme every palette resolves against: the forced appearance, or the
// desktop's own choice read from the desktop portal (light where no portal answers).
// One object per process; every palette follows its `dark` flag, so a change repaints
// every open window at once. Qt's own palette follows it too (ApplicationPalette.h).
class ColorScheme : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(bool dark READ dark NOTIFY darkChanged)
    Q_PROPERTY(QString mode READ modeName NOTIFY modeChanged)

public:
    static ColorScheme &instance();
    static ColorScheme *create(class QQmlEngine *, class QJSEngine *);

    bool dark() const { return m_mode == AppearanceMode::dark || (m_mode == AppearanceMode::system && m_desktopDark); }
    AppearanceMode mode() const { return m_mode; }
    QString modeName() const { return toString(m_mode); }
    bool desktopDark() const { return m_desktopDark; }

    // Light, dark, or the desktop's. Only the scheme changes; the stored setting is
    // Appearance's business.
    void setMode(AppearanceMode mode);
    Q_INVOKABLE void setModeName(const QString &name);
    // The portal's colour-scheme value (1 = prefers dark; 0 and 2 draw light).
    void setDesktopColorScheme(uint value);

signals:
    void darkChanged();
    void modeChanged();

public slots:
    // The portal's SettingChanged signal, taken whole (QtDBus delivers only to public slots).
    void portalSettingChanged(const QDBusMessage &message);

private:
    ColorScheme();
    void watchPortal();
    void update(AppearanceMode mode, bool desktopDark);

    AppearanceMode m_mode = AppearanceMode::system;
    bool m_desktopDark = false;
    bool m_watching = false;
};
