/*
 * Checks the timing and curve of the motion tokens, the spring formula against the token that
 * plays it, and the colour, offset and radius of two shadow tokens. The tests read from shared
 * singletons and change nothing on them, so they need no set-up and can run in any order.
 */
#include "Views/Components/Motion.h"

#include <gtest/gtest.h>

TEST(Motion, TokensHaveTheirDurationsAndCurves)
{
    ZoMotion &motion = ZoMotion::instance();
    EXPECT_EQ(motion.quick()->duration(), 120);
    EXPECT_EQ(motion.smooth()->duration(), 200);
    EXPECT_EQ(motion.fade()->duration(), 200);
    EXPECT_EQ(motion.micro()->duration(), 100);
    EXPECT_EQ(motion.tick()->duration(), 100);
    // Equal curves, separate tokens.
    EXPECT_NE(motion.smooth(), motion.fade());
    EXPECT_NE(motion.micro(), motion.tick());
    // Curves are compared by sampled values, since separate tokens may share a shape. The ends are
    // left out because eased curves normally agree at 0 and 1 anyway.
    for (const qreal t : {0.1, 0.3, 0.5, 0.8}) {
        EXPECT_DOUBLE_EQ(motion.smooth()->easing().valueForProgress(t), motion.fade()->easing().valueForProgress(t));
        EXPECT_DOUBLE_EQ(motion.micro()->easing().valueForProgress(t), motion.tick()->easing().valueForProgress(t));
    }
}

TEST(Motion, BezierCurvesHaveTheirShape)
{
    const QEasingCurve easeOut = ZoMotion::easeOut();
    const QEasingCurve easeInOut = ZoMotion::easeInOut();
    for (const QEasingCurve &curve : {easeOut, easeInOut}) {
        EXPECT_NEAR(curve.valueForProgress(0), 0, 1e-6);
        EXPECT_NEAR(curve.valueForProgress(1), 1, 1e-6);
        double previous = 0;
        for (int i = 1; i <= 20; ++i) {
            const double v = curve.valueForProgress(i / 20.0);
            // Progress must not run backwards from one 5 % step to the next; the small slack
            // absorbs floating-point noise from solving the Bézier.
            EXPECT_GE(v, previous - 1e-9);
            previous = v;
        }
    }
    // Ease-out starts fast (ahead of linear); ease-in-out is symmetric about the middle.
    EXPECT_GT(easeOut.valueForProgress(0.25), 0.35);
    EXPECT_LT(easeInOut.valueForProgress(0.25), 0.25);
    EXPECT_NEAR(easeInOut.valueForProgress(0.5), 0.5, 1e-3);
    EXPECT_NEAR(easeInOut.valueForProgress(0.25) + easeInOut.valueForProgress(0.75), 1, 1e-3);
}

TEST(Motion, SpringIsADampedOscillator)
{
    const Spring spring = ZoMotion::springParameters;
    EXPECT_DOUBLE_EQ(spring.valueAt(0), 0);
    // Critically below 1: it overshoots once, by e^(−πζ/√(1−ζ²)) ≈ 4.6 % for ζ = 0.7.
    double peak = 0;
    // One second is at least twice the settle time allowed below, so the scan is sure to include
    // the overshoot.
    for (double t = 0; t < 1; t += 0.0005)
        peak = std::max(peak, spring.valueAt(t));
    EXPECT_NEAR(peak - 1, std::exp(-std::numbers::pi * 0.7 / std::sqrt(1 - 0.49)), 0.002);
    // It settles within 0.1 % in about 0.44–0.47 s, and the token lasts that long.
    EXPECT_GT(spring.settleSeconds(), 0.40);
    EXPECT_LT(spring.settleSeconds(), 0.50);
    const MotionToken *token = ZoMotion::instance().spring();
    // Whole milliseconds are rounded up: 0.4412 s would give 442. Truncating would end the
    // animation just before the spring has settled.
    EXPECT_EQ(token->duration(), int(std::ceil(spring.settleSeconds() * 1000)));
    const QEasingCurve curve = token->easing();
    EXPECT_EQ(curve.type(), QEasingCurve::Custom);
    EXPECT_DOUBLE_EQ(curve.valueForProgress(0), 0);
    // At its settle time the oscillator is only within 0.1 % of the target, yet the curve must end
    // on exactly 1, or the animated value would stop slightly off.
    EXPECT_DOUBLE_EQ(curve.valueForProgress(1), 1);
    EXPECT_GT(curve.valueForProgress(0.5), 1.0); // past the end, on its way back
    // Each spring has its own function: the tag dot's (ζ 0.6) overshoots more than the picker's (ζ 0.9).
    double dotPeak = 0, pickerPeak = 0;
    for (int i = 0; i <= 200; ++i) {
        dotPeak = std::max(dotPeak, ZoMotion::instance().tagDotSpring()->easing().valueForProgress(i / 200.0));
        pickerPeak = std::max(pickerPeak, ZoMotion::instance().pickerSpring()->easing().valueForProgress(i / 200.0));
    }
    // The same overshoot formula gives about 9.5 % for ζ = 0.6 and 0.15 % for ζ = 0.9, so the
    // peaks lie near 1.095 and 1.0015.
    EXPECT_GT(dotPeak, 1.08);
    EXPECT_LT(pickerPeak, 1.002);
}

TEST(Motion, ShadowTokens)
{
    const ZoShadow &shadow = ZoShadow::instance();
    // The tolerance is just over half an 8-bit step: 0.06 × 255 = 15.3 may be stored as 15, which
    // reads back as 0.0588.
    EXPECT_NEAR(shadow.low()->color().alphaF(), 0.06, 0.002);
    EXPECT_NEAR(shadow.high()->color().alphaF(), 0.10, 0.002);
    EXPECT_EQ(shadow.low()->radius(), 6);
    EXPECT_EQ(shadow.high()->radius(), 14);
    EXPECT_EQ(shadow.low()->x(), 0);
    EXPECT_EQ(shadow.high()->x(), 0);
    EXPECT_EQ(shadow.low()->y(), 1);
    EXPECT_EQ(shadow.high()->y(), 3);
    EXPECT_NEAR(shadow.low()->color().redF(), 0.227, 0.002);
    EXPECT_NEAR(shadow.low()->color().greenF(), 0.149, 0.002);
    EXPECT_NEAR(shadow.low()->color().blueF(), 0.09, 0.002);
}
