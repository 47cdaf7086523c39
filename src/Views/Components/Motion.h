#pragma once

#include <QColor>
#include <QEasingCurve>
#include <QObject>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;
class QJSEngine;

// A damped spring (response r seconds, damping fraction ζ < 1) released from 0 towards 1:
// x(t) = 1 − e^(−ζωt)(cos ω_d t + ζω/ω_d · sin ω_d t), ω = 2π/r, ω_d = ω√(1−ζ²).
struct Spring {
    double response;
    double dampingFraction;

    double valueAt(double seconds) const;
    // The time after which the motion stays within 0.1 % of its end.
    double settleSeconds() const;
};

// One animation: a duration and an easing curve, as QML animations take them.
class MotionToken : public QObject {
    Q_OBJECT
    QML_ANONYMOUS
    Q_PROPERTY(int duration READ duration CONSTANT)
    Q_PROPERTY(QEasingCurve easing READ easing CONSTANT)

public:
    MotionToken(int durationMs, QEasingCurve easing, QObject *parent);
    int duration() const { return m_duration; }
    QEasingCurve easing() const { return m_easing; }

private:
    int m_duration;
    QEasingCurve m_easing;
};

// The closed set of named animations. Springs are real damped oscillators (a custom
// easing over their settling time); ease-out and ease-in-out are the standard cubic
// Béziers (0, 0, 0.58, 1) and (0.42, 0, 0.58, 1).
class ZoMotion : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(MotionToken *spring READ spring CONSTANT)
    Q_PROPERTY(MotionToken *quick READ quick CONSTANT)
    Q_PROPERTY(MotionToken *smooth READ smooth CONSTANT)
    Q_PROPERTY(MotionToken *micro READ micro CONSTANT)
    Q_PROPERTY(MotionToken *fade READ fade CONSTANT)
    Q_PROPERTY(MotionToken *tick READ tick CONSTANT)
    // Two springs of single components: the tag dot's growth and the picker's choice.
    Q_PROPERTY(MotionToken *tagDotSpring READ tagDotSpring CONSTANT)
    Q_PROPERTY(MotionToken *pickerSpring READ pickerSpring CONSTANT)
    // The settings window's rows opening and closing.
    Q_PROPERTY(MotionToken *settingsSpring READ settingsSpring CONSTANT)
    // Plain curves for the components that state their own duration.
    Q_PROPERTY(QEasingCurve easeOut READ easeOut CONSTANT)
    Q_PROPERTY(QEasingCurve easeInOut READ easeInOut CONSTANT)

public:
    static ZoMotion &instance();
    static ZoMotion *create(QQmlEngine *, QJSEngine *);

    MotionToken *spring() const { return m_spring; }
    MotionToken *quick() const { return m_quick; }
    MotionToken *smooth() const { return m_smooth; }
    MotionToken *micro() const { return m_micro; }
    MotionToken *fade() const { return m_fade; }
    MotionToken *tick() const { return m_tick; }
    MotionToken *tagDotSpring() const { return m_tagDotSpring; }
    MotionToken *pickerSpring() const { return m_pickerSpring; }
    MotionToken *settingsSpring() const { return m_settingsSpring; }
    static QEasingCurve easeOut();
    static QEasingCurve easeInOut();

    static constexpr Spring springParameters{0.28, 0.7};
    static constexpr Spring tagDotSpringParameters{0.25, 0.6};
    static constexpr Spring pickerSpringParameters{0.2, 0.9};
    static constexpr Spring settingsSpringParameters{0.25, 0.9};

private:
    ZoMotion();
    MotionToken *m_spring, *m_quick, *m_smooth, *m_micro, *m_fade, *m_tick, *m_tagDotSpring, *m_pickerSpring;
    MotionToken *m_settingsSpring;
};

// A drop shadow: colour, blur radius and offset in pixels.
class ShadowToken : public QObject {
    Q_OBJECT
    QML_ANONYMOUS
    Q_PROPERTY(QColor color READ color CONSTANT)
    Q_PROPERTY(qreal radius READ radius CONSTANT)
    Q_PROPERTY(qreal x READ x CONSTANT)
    Q_PROPERTY(qreal y READ y CONSTANT)

public:
    ShadowToken(QColor color, qreal radius, qreal x, qreal y, QObject *parent);
    QColor color() const { return m_color; }
    qreal radius() const { return m_radius; }
    qreal x() const { return m_x; }
    qreal y() const { return m_y; }

private:
    QColor m_color;
    qreal m_radius, m_x, m_y;
};

// The two shadows, the same in both schemes: `low` (tiles at rest) and `high` (hovered
// tiles, tooltips). `small` and `large` are the names some screens use for them.
class ZoShadow : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(ShadowToken *low READ low CONSTANT)
    Q_PROPERTY(ShadowToken *high READ high CONSTANT)
    Q_PROPERTY(ShadowToken *small READ low CONSTANT)
    Q_PROPERTY(ShadowToken *large READ high CONSTANT)

public:
    static ZoShadow &instance();
    static ZoShadow *create(QQmlEngine *, QJSEngine *);
    ShadowToken *low() const { return m_low; }
    ShadowToken *high() const { return m_high; }

private:
    ZoShadow();
    ShadowToken *m_low, *m_high;
};
