#pragma once

#include "Models/Capture.h"

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;
class QJSEngine;

// The kind badge of a capture card: its label and ZoBadge variant.
struct KindBadge {
    QString label;
    QString variant;
    bool operator==(const KindBadge &) const = default;
};

// Screenshot and video are decided by kind; then a link on the short-message service
// (the host equals its domain or is a subdomain of it) is a post; then raw text is an
// idea; anything else an article.
KindBadge kindBadge(const Capture &capture);
KindBadge kindBadge(Capture::Kind kind, const std::optional<QString> &sourceURL);

// The same rule for QML, which holds a capture's kind as its stored text.
class ZoKindBadge : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    // {label, variant} for a kind text ("screenshot", "youtube", "rawText", "url", …) and link.
    Q_INVOKABLE QVariantMap forCapture(const QString &kind, const QString &sourceURL) const;
};
