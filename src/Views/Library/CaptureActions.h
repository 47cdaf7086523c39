#pragma once

#include "Models/Capture.h"

#include <QObject>
#include <QString>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>

class QJSEngine;
class QQmlEngine;
class Store;

// What the user can do to one capture from its menu, in the order the menu
// lists them. Renaming and deleting belong to the view that shows the capture;
// they are handed back through its callbacks.
struct CaptureAction {
    enum class Kind { openInBrowser,
                      openInPreview,
                      copyURL,
                      copyText,
                      rename,
                      delete_ };
    Kind kind = Kind::delete_;
    QString payload; // the link, the screenshot's relative path or the text

    QString title() const;
    // The kind's name as menus carry it ("openInBrowser", …, "delete"), and back.
    static QString kindName(Kind kind);
    static std::optional<Kind> kindNamed(const QString &name);

    static QList<CaptureAction> actions(const Capture &capture, bool hasDeleteHandler, bool hasRenameHandler);
    // Links open only when they are http(s); a screenshot opens only when its
    // path is one of our own screenshot files. Nothing is reported.
    static void perform(const CaptureAction &action, const std::function<void()> &onDelete = {},
                        const std::function<void()> &onRename = {});
};

// The pieces of a capture card that are rules rather than drawing.
namespace CaptureCardRules {

enum class StatusCode { processing,
                        noSignal,
                        unreachable,
                        noAI,
                        keyInvalid,
                        failed,
                        notStarted,
                        extracted };

struct Status {
    StatusCode code = StatusCode::notStarted;
    QString label;     // extracted: "OCR", "AI" or the provider's name
    QString icon;      // symbol name
    QString colorRole; // the palette role of the icon while the pointer is away
    bool medium = false;
    QString hint;
};

Status status(const Capture &capture);
// The status as the card draws it: {code, label, icon, colorRole, medium, hint,
// spinner}; spinner while the capture is being extracted.
QVariantMap statusInfo(const Capture &capture);
// A link the card or the Ask pane may hand to the browser: http or https with a host.
bool isOpenableLink(const QString &link);
// Opens the link when it is openable; false (and nothing happens) otherwise.
bool openLink(const QString &link);
// Opens the screenshot file when its path is one of our screenshot files.
bool openScreenshot(const QString &relativePath);
// A click on a screenshot card's title: writes the diagnostic lines of the
// click (the file, whether it exists, where else it might be, what the store
// holds now) and opens the file when its path is one of our screenshot files.
bool openScreenshotClicked(const Capture &capture, const QString &relativePath, const Store &store);
void copyToClipboard(const QString &text);

} // namespace CaptureCardRules

// The card's and the tile's actions for QML (singleton `CaptureActions` of
// Quenlo.Library): each call names its capture by id, as the library holds it
// when the call is made, so an act begun on one row never lands on the
// capture that row shows later.
class CaptureActionsObject : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(CaptureActions)
    QML_SINGLETON
    // How many captures the library holds (empty library vs. no matches).
    Q_PROPERTY(int storeCount READ storeCount NOTIFY storeCountChanged)

public:
    static CaptureActionsObject &shared();
    // QML's singleton: the process-wide object, handed to every engine that
    // asks (tests build several) and never owned by one.
    static CaptureActionsObject *create(QQmlEngine *, QJSEngine *);
    int storeCount() const;

    // The menu of the capture with this id as it is now, one item per action:
    // {title, kind, payload, captureId}. Each item carries what it does and to
    // which capture, so a pick does what its title said even when the capture
    // or the list changes while the menu is open. The canvas tiles offer no
    // delete: they pass canDelete = false.
    Q_INVOKABLE QVariantList menuItems(const QString &id, bool canRename, bool canDelete = true) const;
    // Runs one item of menuItems: "delete" removes the item's capture, whatever
    // row it is on now. "rename" does nothing here: the view that showed the
    // menu renames in place.
    Q_INVOKABLE void performMenuItem(const QVariantMap &item);
    // Queues the capture for fetch and extraction.
    Q_INVOKABLE void enrich(const QString &id);
    // Deletes the capture with this id, off the main thread; nothing when the
    // library no longer holds it. A delete that fails is logged and shown in
    // the library's banner.
    Q_INVOKABLE void remove(const QString &id);
    // Stores the trimmed title for the capture with this id; blanks keep the
    // old one. True when something was written.
    Q_INVOKABLE bool rename(const QString &id, const QString &title);
    Q_INVOKABLE bool isOpenableLink(const QString &link) const { return CaptureCardRules::isOpenableLink(link); }
    Q_INVOKABLE bool openLink(const QString &link) { return CaptureCardRules::openLink(link); }
    // Opens the capture's link, or its screenshot file.
    Q_INVOKABLE bool openCapture(const QString &id);
    Q_INVOKABLE void copy(const QString &text) { CaptureCardRules::copyToClipboard(text); }

    // One line of a model's answer as rich text: its Markdown read without raw
    // HTML and with every image removed, so the answer can load nothing.
    Q_INVOKABLE static QString answerLineHtml(const QString &markdown);

    // The store deletes and renames go to (Store::shared() when none is set).
    void setStore(Store *store);

signals:
    void storeCountChanged();

private:
    CaptureActionsObject() = default;
    Store &store() const;
    // The capture with this id in the store's current list; null when it holds none.
    std::shared_ptr<const Capture> captureWithId(const QString &id) const;
    Store *m_store = nullptr;
    mutable QMetaObject::Connection m_countConnection;
};
