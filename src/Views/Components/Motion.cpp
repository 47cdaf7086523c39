/*
 * Builds the named animations and shadows that QML reads as constants. A spring is sampled to find
 * when it settles; that time becomes the token's duration, and the easing curve replays the same
 * spring across it, so both must come from the same parameters. ZoMotion and ZoShadow are each
 * created once, on first use, and that one object is handed to every engine.
 */
#include "Views/Components/Motion.h"

#include "Views/Components/QmlRegistration.h"

#include <QPointF>
#include <QQmlEngine>

#include <cmath>
#include <numbers>

double Spring::valueAt(double t) const
{
    // Pins the start at exactly 0, also for negative times.
    if (t <= 0)
        return 0;
    const double omega = 2 * std::numbers::pi / response;
    const double zeta = dampingFraction;
    // dampingFraction must stay below 1: at 1 omegaD is zero and the division below has no usable
    // result.
    const double omegaD = omega * std::sqrt(1 - zeta * zeta);
    return 1 - std::exp(-zeta * omega * t) * (std::cos(omegaD * t) + zeta * omega / omegaD * std::sin(omegaD * t));
}

double Spring::settleSeconds() const
{
    // Walk back from well past the envelope's end to the last sample still outside 0.1 %.
    const double step = 0.0005;
    // For a response of 0.28 s the walk starts at 2.8 s. It runs backwards because a spring can
    // pass through its goal, look settled for a moment and then swing out again.
    const double horizon = 10 * response;
    double t = horizon;
    while (t > 0 && std::abs(valueAt(t) - 1) <= 0.001)
        t -= step;
    return t + step;
}

namespace {

// QEasingCurve takes a plain function: one per spring, each over its settling time.
template<const Spring &S>
qreal springProgress(qreal progress)
{
    // At the settling time the spring is only within 0.1 % of its goal, so the last frame is set
    // to exactly 1.
    if (progress >= 1)
        return 1;
    // Each spring instantiates its own copy of this static, so the long walk in settleSeconds()
    // isn't repeated on every frame.
    static const double settle = S.settleSeconds();
    return S.valueAt(progress * settle);
}

QEasingCurve springCurve(QEasingCurve::EasingFunction function)
{
    QEasingCurve curve;
    curve.setCustomType(function);
    return curve;
}

int springDuration(const Spring &s)
{
    // Rounded up to whole milliseconds, so the animation isn't shorter than the settling time.
    return int(std::ceil(s.settleSeconds() * 1000));
}

QEasingCurve bezier(qreal x1, qreal y1, qreal x2, qreal y2)
{
    QEasingCurve curve(QEasingCurve::BezierSpline);
    curve.addCubicBezierSegment(QPointF(x1, y1), QPointF(x2, y2), QPointF(1, 1));
    return curve;
}

} // namespace

MotionToken::MotionToken(int durationMs, QEasingCurve easing, QObject *parent)
    : QObject(parent), m_duration(durationMs), m_easing(std::move(easing))
{
}

QEasingCurve ZoMotion::easeOut()
{
    static const QEasingCurve curve = bezier(0, 0, 0.58, 1);
    return curve;
}

QEasingCurve ZoMotion::easeInOut()
{
    static const QEasingCurve curve = bezier(0.42, 0, 0.58, 1);
    return curve;
}

ZoMotion::ZoMotion()
    : m_spring(new MotionToken(springDuration(springParameters),
                               springCurve(&springProgress<ZoMotion::springParameters>), this)),
      m_quick(new MotionToken(120, easeOut(), this)), m_smooth(new MotionToken(200, easeInOut(), this)),
      m_micro(new MotionToken(100, easeOut(), this)), m_fade(new MotionToken(200, easeInOut(), this)),
      m_tick(new MotionToken(100, easeOut(), this)),
      m_tagDotSpring(new MotionToken(springDuration(tagDotSpringParameters),
                                     springCurve(&springProgress<ZoMotion::tagDotSpringParameters>), this)),
      m_pickerSpring(new MotionToken(springDuration(pickerSpringParameters),
                                     springCurve(&springProgress<ZoMotion::pickerSpringParameters>), this)),
      m_settingsSpring(new MotionToken(springDuration(settingsSpringParameters),
                                       springCurve(&springProgress<ZoMotion::settingsSpringParameters>), this))
{
}

ZoMotion &ZoMotion::instance()
{
    // Allocated without a parent and not deleted here, so the tokens, which are its children, stay
    // valid for the engines that share them.
    static ZoMotion *motion = new ZoMotion;
    return *motion;
}

ZoMotion *ZoMotion::create(QQmlEngine *, QJSEngine *)
{
    return sharedWithQml(instance());
}

ShadowToken::ShadowToken(QColor color, qreal radius, qreal x, qreal y, QObject *parent)
    : QObject(parent), m_color(color), m_radius(radius), m_x(x), m_y(y)
{
}

ZoShadow::ZoShadow()
{
    // Both shadows share one brown tint and differ in opacity, blur and vertical offset.
    const auto base = [](float alpha) { return QColor::fromRgbF(0.227f, 0.149f, 0.09f, alpha); };
    m_low = new ShadowToken(base(0.06f), 6, 0, 1, this);
    m_high = new ShadowToken(base(0.1f), 14, 0, 3, this);
}

ZoShadow &ZoShadow::instance()
{
    static ZoShadow *shadow = new ZoShadow;
    return *shadow;
}

ZoShadow *ZoShadow::create(QQmlEngine *, QJSEngine *)
{
    return sharedWithQml(instance());
}
