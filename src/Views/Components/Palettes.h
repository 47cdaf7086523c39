#pragma once

#include <QColor>
#include <QList>
#include <QObject>
#include <QtQml/qqmlregistration.h>

#include <optional>

class QQmlEngine;
class QJSEngine;

// A palette resolves each role against one colour scheme. The QML singletons follow the
// process-wide ColorScheme; a palette built with an explicit scheme keeps it.
class SchemePalette : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool dark READ isDark NOTIFY changed)

public:
    explicit SchemePalette(std::optional<bool> dark, QObject *parent = nullptr);
    bool isDark() const;

signals:
    void changed();

protected:
    // The colour constants are parsed once from their hex text by the store's colour
    // helper; function-local statics make that once-only under concurrent first use.
    static QColor hexColor(const char *hex);
    static QColor withAlpha(QColor color, double alpha);

private:
    std::optional<bool> m_fixed;
};

// The application palette: every screen's colours by role, light and dark.
class ZoColors : public SchemePalette {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QColor background READ background NOTIFY changed)
    Q_PROPERTY(QColor surface READ surface NOTIFY changed)
    Q_PROPERTY(QColor raised READ raised NOTIFY changed)
    Q_PROPERTY(QColor fieldFill READ fieldFill NOTIFY changed)
    Q_PROPERTY(QColor onSurface READ onSurface NOTIFY changed)
    Q_PROPERTY(QColor muted READ muted NOTIFY changed)
    Q_PROPERTY(QColor border READ border NOTIFY changed)
    Q_PROPERTY(QColor backdrop READ backdrop NOTIFY changed)
    // The name some screens give the backdrop role.
    Q_PROPERTY(QColor base READ backdrop NOTIFY changed)
    Q_PROPERTY(QColor accent READ accent NOTIFY changed)
    Q_PROPERTY(QColor accentActive READ accentActive NOTIFY changed)
    Q_PROPERTY(QColor accentTint READ accentTint NOTIFY changed)
    Q_PROPERTY(QColor accentText READ accentText NOTIFY changed)
    Q_PROPERTY(QColor success READ success NOTIFY changed)
    Q_PROPERTY(QColor warning READ warning NOTIFY changed)
    Q_PROPERTY(QColor destructive READ destructive NOTIFY changed)
    Q_PROPERTY(QColor hoverFill READ hoverFill NOTIFY changed)
    Q_PROPERTY(QColor disabled READ disabled NOTIFY changed)
    Q_PROPERTY(QColor connection READ connection NOTIFY changed)
    Q_PROPERTY(QColor tooltipSurface READ tooltipSurface NOTIFY changed)
    Q_PROPERTY(QColor cardEssay READ cardEssay NOTIFY changed)
    Q_PROPERTY(QColor cardResearch READ cardResearch NOTIFY changed)
    Q_PROPERTY(QColor cardNews READ cardNews NOTIFY changed)
    Q_PROPERTY(QColor cardTechnical READ cardTechnical NOTIFY changed)
    Q_PROPERTY(QColor cardDiscussion READ cardDiscussion NOTIFY changed)
    Q_PROPERTY(QColor cardDefault READ cardDefault NOTIFY changed)
    Q_PROPERTY(QColor badgeArticle READ badgeArticle NOTIFY changed)
    Q_PROPERTY(QColor badgeArticleFill READ badgeArticleFill NOTIFY changed)
    Q_PROPERTY(QColor badgeVideo READ badgeVideo NOTIFY changed)
    Q_PROPERTY(QColor badgeVideoFill READ badgeVideoFill NOTIFY changed)
    Q_PROPERTY(QColor badgeTweet READ badgeTweet NOTIFY changed)
    Q_PROPERTY(QColor badgeTweetFill READ badgeTweetFill NOTIFY changed)
    Q_PROPERTY(QColor badgeIdea READ badgeIdea NOTIFY changed)
    Q_PROPERTY(QColor badgeIdeaFill READ badgeIdeaFill NOTIFY changed)
    Q_PROPERTY(QColor badgeScreenshot READ badgeScreenshot NOTIFY changed)
    Q_PROPERTY(QColor badgeScreenshotFill READ badgeScreenshotFill NOTIFY changed)

public:
    explicit ZoColors(std::optional<bool> dark = std::nullopt, QObject *parent = nullptr);
    static ZoColors *create(QQmlEngine *, QJSEngine *);

    QColor background() const;
    QColor surface() const;
    QColor raised() const;
    QColor fieldFill() const;
    QColor onSurface() const;
    QColor muted() const;
    QColor border() const;
    QColor backdrop() const;
    QColor accent() const;
    QColor accentActive() const;
    QColor accentTint() const;
    QColor accentText() const;
    QColor success() const;
    QColor warning() const;
    QColor destructive() const;
    QColor hoverFill() const;
    QColor disabled() const;
    QColor connection() const;
    QColor tooltipSurface() const;
    QColor cardEssay() const;
    QColor cardResearch() const;
    QColor cardNews() const;
    QColor cardTechnical() const;
    QColor cardDiscussion() const;
    QColor cardDefault() const;
    QColor badgeArticle() const;
    QColor badgeArticleFill() const;
    QColor badgeVideo() const;
    QColor badgeVideoFill() const;
    QColor badgeTweet() const;
    QColor badgeTweetFill() const;
    QColor badgeIdea() const;
    QColor badgeIdeaFill() const;
    QColor badgeScreenshot() const;
    QColor badgeScreenshotFill() const;

    // The content-type card colour of a capture's contentType (any other value: cardDefault).
    Q_INVOKABLE QColor cardColor(const QString &contentType) const;
    // "#rrggbb" of a colour: each channel times 255, truncated; "#??????" for an invalid colour.
    Q_INVOKABLE static QString hexString(const QColor &color);
};

// The palette of the QN controls and their gallery.
class QNColors : public SchemePalette {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QColor primary READ primary NOTIFY changed)
    Q_PROPERTY(QColor accent READ accent NOTIFY changed)
    Q_PROPERTY(QColor canvas READ canvas NOTIFY changed)
    Q_PROPERTY(QColor surface READ surface NOTIFY changed)
    Q_PROPERTY(QColor surfaceElevated READ surfaceElevated NOTIFY changed)
    Q_PROPERTY(QColor textPrimary READ textPrimary NOTIFY changed)
    Q_PROPERTY(QColor textSecondary READ textSecondary NOTIFY changed)
    Q_PROPERTY(QColor danger READ danger NOTIFY changed)
    Q_PROPERTY(QColor warning READ warning NOTIFY changed)
    Q_PROPERTY(QColor success READ success NOTIFY changed)
    Q_PROPERTY(QColor line READ line NOTIFY changed)

public:
    explicit QNColors(std::optional<bool> dark = std::nullopt, QObject *parent = nullptr);
    static QNColors *create(QQmlEngine *, QJSEngine *);

    QColor primary() const;
    QColor accent() const;
    QColor canvas() const;
    QColor surface() const;
    QColor surfaceElevated() const;
    QColor textPrimary() const;
    QColor textSecondary() const;
    QColor danger() const;
    QColor warning() const;
    QColor success() const;
    QColor line() const;
};

// The palette of the QU and Vell families, with the six tag colours.
class QUColors : public SchemePalette {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QColor card READ card NOTIFY changed)
    Q_PROPERTY(QColor textPrimary READ textPrimary NOTIFY changed)
    Q_PROPERTY(QColor textSecondary READ textSecondary NOTIFY changed)
    Q_PROPERTY(QColor border READ border NOTIFY changed)
    Q_PROPERTY(QColor accent READ accent NOTIFY changed)
    Q_PROPERTY(QColor accentDeep READ accentDeep NOTIFY changed)
    Q_PROPERTY(QColor violet READ violet NOTIFY changed)

public:
    explicit QUColors(std::optional<bool> dark = std::nullopt, QObject *parent = nullptr);
    static QUColors *create(QQmlEngine *, QJSEngine *);

    QColor card() const;
    QColor textPrimary() const;
    QColor textSecondary() const;
    QColor border() const;
    QColor accent() const;
    QColor accentDeep() const;
    QColor violet() const;

    // Six colours, the same in both schemes.
    static const QList<QColor> &tagPalette();
    Q_INVOKABLE QList<QColor> tagPaletteColors() const { return tagPalette(); }
    // The tag's colour: the sum of its Unicode scalar values as stored (no folding,
    // no normalisation) modulo six.
    Q_INVOKABLE static QColor tagColor(const QString &tag);
};
