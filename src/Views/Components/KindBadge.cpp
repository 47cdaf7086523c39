/*
 * Turns a capture's kind and link into the label and variant its badge shows. The two-argument
 * overload holds the rule; the capture overload and the QML singleton only adapt their input to
 * it, so C++ and QML agree.
 */
#include "Views/Components/KindBadge.h"

#include <QUrl>
#include <QVariantMap>

KindBadge kindBadge(Capture::Kind kind, const std::optional<QString> &sourceURL)
{
    QString host;
    if (sourceURL) {
        const QUrl url(*sourceURL);
        if (url.isValid())
            host = url.host().toLower();
    }
    if (kind == Capture::Kind::screenshot)
        return {QStringLiteral("Screenshot"), QStringLiteral("screenshot")};
    if (kind == Capture::Kind::youtube)
        return {QStringLiteral("Video"), QStringLiteral("video")};
    // Tested before rawText, so a raw text whose link is on such a host gets the tweet badge
    // instead of the idea one.
    if (!host.isEmpty() && isShortMessageHost(host))
        return {QStringLiteral("Tweet"), QStringLiteral("tweet")};
    if (kind == Capture::Kind::rawText)
        return {QStringLiteral("Idea"), QStringLiteral("idea")};
    return {QStringLiteral("Article"), QStringLiteral("article")};
}

KindBadge kindBadge(const Capture &capture)
{
    return kindBadge(capture.kind, capture.sourceURL);
}

QVariantMap ZoKindBadge::forCapture(const QString &kind, const QString &sourceURL) const
{
    // Text that yields no kind counts as url, so only the link then decides.
    const Capture::Kind k = captureKindFromString(kind).value_or(Capture::Kind::url);
    const KindBadge badge = kindBadge(k, sourceURL.isEmpty() ? std::nullopt : std::optional<QString>(sourceURL));
    return {{QStringLiteral("label"), badge.label}, {QStringLiteral("variant"), badge.variant}};
}
