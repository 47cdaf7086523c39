/*
 * Decides what a user can do to a capture, how its status reads on the card, and carries out the
 * chosen act for QML. A menu starts from an id: the current store snapshot yields the capture, the
 * capture's kind yields the actions, and each action becomes a map that QML hands back when
 * picked. Running a pick turns the kind name back into an enum value and routes it to the browser,
 * the image viewer, the clipboard or a callback. Deletes and renames start coroutines on the store
 * and return at once, so their failures surface later, in the log.
 */
#include "Views/Library/CaptureActions.h"

#include "Models/Store.h"
#include "Views/Components/QmlRegistration.h"
#include "Platform/FileLogger.h"
#include "Platform/Text.h"
#include "Services/Ingest.h"
#include "Services/IngestQueue.h"
#include "Services/NotificationService.h"
#include "Services/Screenshots/ScreenshotStore.h"

#include <array>

#include <QClipboard>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QUrl>

QString CaptureAction::title() const
{
    switch (kind) {
    case Kind::openInBrowser: return QStringLiteral("Open in Browser");
    case Kind::openInPreview: return QStringLiteral("Open in Image Viewer");
    case Kind::copyURL: return QStringLiteral("Copy URL");
    case Kind::copyText: return QStringLiteral("Copy Text");
    case Kind::rename: return QStringLiteral("Rename");
    case Kind::delete_: return QStringLiteral("Delete");
    }
    // The switch has no default, so a compiler with switch warnings on can point out a kind added
    // without a title. Only a value outside the enum gets here.
    return {};
}

namespace {
// One table serves both directions, so a name written into a menu item reads back as the same
// kind. A new kind needs a row here and a larger array size; without a row its name comes out
// empty and performMenuItem() ignores the pick.
const std::array<std::pair<CaptureAction::Kind, QLatin1String>, 6> kindNames{{
    {CaptureAction::Kind::openInBrowser, QLatin1String("openInBrowser")},
    {CaptureAction::Kind::openInPreview, QLatin1String("openInPreview")},
    {CaptureAction::Kind::copyURL, QLatin1String("copyURL")},
    {CaptureAction::Kind::copyText, QLatin1String("copyText")},
    {CaptureAction::Kind::rename, QLatin1String("rename")},
    {CaptureAction::Kind::delete_, QLatin1String("delete")},
}};
} // namespace

QString CaptureAction::kindName(Kind kind)
{
    for (const auto &[k, name] : kindNames)
        if (k == kind)
            return name;
    return {};
}

std::optional<CaptureAction::Kind> CaptureAction::kindNamed(const QString &name)
{
    // The match is exact, including case: "copyURL" is found, "copyUrl" is not.
    for (const auto &[k, text] : kindNames)
        if (name == text)
            return k;
    return std::nullopt;
}

// Append order is menu order. A screenshot with an image path, recognized text and both handlers
// gives openInPreview, rename, copyText, delete. The two flags sit side by side as plain bools, so
// swapping them at a call still compiles.
QList<CaptureAction> CaptureAction::actions(const Capture &capture, bool hasDeleteHandler, bool hasRenameHandler)
{
    QList<CaptureAction> out;
    switch (capture.kind) {
    case Capture::Kind::url:
    case Capture::Kind::urlUnreachable:
    case Capture::Kind::youtube:
        // Opening and copying need the same link, so they appear together or not at all. Without a
        // link such a capture offers at most Delete.
        if (capture.sourceURL) {
            out.append({Kind::openInBrowser, *capture.sourceURL});
            out.append({Kind::copyURL, *capture.sourceURL});
        }
        break;
    case Capture::Kind::rawText:
        if (!capture.raw.isEmpty())
            out.append({Kind::copyText, capture.raw});
        break;
    case Capture::Kind::screenshot:
        if (capture.localImagePath)
            out.append({Kind::openInPreview, *capture.localImagePath});
        // Rename does not depend on the image path: a screenshot without one can still be renamed.
        if (hasRenameHandler)
            out.append({Kind::rename, {}});
        if (capture.pageText && !capture.pageText->isEmpty())
            out.append({Kind::copyText, *capture.pageText});
        break;
    }
    // Outside the switch, so every kind can be deleted and the entry stays last.
    if (hasDeleteHandler)
        out.append({Kind::delete_, {}});
    return out;
}

// The payload is used as given, and whether an open succeeded is dropped. Both callbacks may be
// empty; calling an empty std::function throws, hence the checks before each call.
void CaptureAction::perform(const CaptureAction &action, const std::function<void()> &onDelete,
                            const std::function<void()> &onRename)
{
    switch (action.kind) {
    case Kind::openInBrowser:
        CaptureCardRules::openLink(action.payload);
        break;
    case Kind::openInPreview:
        CaptureCardRules::openScreenshot(action.payload);
        break;
    case Kind::copyURL:
    case Kind::copyText:
        CaptureCardRules::copyToClipboard(action.payload);
        break;
    case Kind::rename:
        if (onRename)
            onRename();
        break;
    case Kind::delete_:
        if (onDelete)
            onDelete();
        break;
    }
}

namespace CaptureCardRules {

// Works in two passes: the capture's stored status is first reduced to a StatusCode, then the code
// picks icon, colour and hint. Several stored statuses can thus share one look. For example,
// deferred with extractedBy "no_ai" becomes noAI and shows the muted "cpu" icon.
Status status(const Capture &capture)
{
    Status s;
    // Empty when nothing is recorded, so the comparisons below simply fail and a deferred capture
    // falls through to notStarted.
    const QString by = capture.extractedBy.value_or(QString());
    switch (capture.status) {
    case Capture::Status::pending:
    case Capture::Status::transcribing:
    case Capture::Status::extracting: s.code = StatusCode::processing; break;
    case Capture::Status::extracted:
        s.code = StatusCode::extracted;
        // A missing value and an empty one differ here: missing reads "AI", "ocr" reads "OCR", and
        // anything else is shown as it stands, even an empty string.
        s.label = !capture.extractedBy ? QStringLiteral("AI") : by == QLatin1String("ocr") ? QStringLiteral("OCR")
                                                                                           : by;
        break;
    case Capture::Status::failed: s.code = StatusCode::failed; break;
    case Capture::Status::noSignal: s.code = StatusCode::noSignal; break;
    case Capture::Status::fetchFailed: s.code = StatusCode::unreachable; break;
    case Capture::Status::noTranscript: s.code = StatusCode::notStarted; break;
    case Capture::Status::deferred:
        // For a deferred capture, extractedBy holds the reason for waiting rather than who did the
        // extraction. Any other value looks the same as noTranscript.
        s.code = by == QLatin1String("no_ai")         ? StatusCode::noAI
                 : by == QLatin1String("key_invalid") ? StatusCode::keyInvalid
                                                      : StatusCode::notStarted;
        break;
    }
    // The default role; only the cases that need another colour override it below.
    s.colorRole = QStringLiteral("muted");
    switch (s.code) {
    case StatusCode::processing:
        s.icon = QStringLiteral("wand.and.stars");
        s.hint = QStringLiteral("Processing…");
        break;
    case StatusCode::notStarted:
        s.icon = QStringLiteral("wand.and.stars");
        s.hint = QStringLiteral("Tap to fetch & extract");
        break;
    case StatusCode::noSignal:
        s.icon = QStringLiteral("circle.slash");
        s.hint = QStringLiteral("Nothing to extract · tap to retry");
        break;
    case StatusCode::unreachable:
        s.icon = QStringLiteral("arrow.clockwise");
        s.colorRole = QStringLiteral("destructive");
        s.hint = QStringLiteral("Can't reach page · tap to retry");
        break;
    case StatusCode::failed:
        s.icon = QStringLiteral("exclamationmark.circle");
        s.colorRole = QStringLiteral("destructive");
        s.hint = QStringLiteral("Extraction failed · tap to retry");
        break;
    case StatusCode::noAI:
        s.icon = QStringLiteral("cpu");
        s.hint = QStringLiteral("Page saved · no AI set up · tap when ready");
        break;
    case StatusCode::keyInvalid:
        s.icon = QStringLiteral("key.slash");
        s.colorRole = QStringLiteral("warning");
        // A key that could not be read (a locked keyring) is not an invalid key: saying so would send
        // the user to replace a good one.
        // Nor is a missing keyring service a locked keyring.
        if (capture.extractionError == QString::fromUtf8(Ingest::noKeyringMessage))
            s.hint = QStringLiteral("No keyring service · start GNOME Keyring or KWallet · tap to retry");
        else if (capture.extractionError == QString::fromUtf8(Ingest::keyUnreadableMessage))
            s.hint = QStringLiteral("Couldn't read the saved key · unlock your keyring · tap to retry");
        else
            s.hint = QStringLiteral("API key invalid · fix in Settings · tap to retry");
        break;
    case StatusCode::extracted:
        s.icon = QStringLiteral("checkmark.seal.fill");
        s.colorRole = QStringLiteral("accent");
        s.medium = true;
        // Uses the label set in the first switch, so that pass must come first. A recognized
        // screenshot reads "Text recognized · OCR · local" and, unlike other kinds, offers no tap
        // to redo.
        s.hint = capture.kind == Capture::Kind::screenshot
                     ? QStringLiteral("Text recognized · ") + s.label + QStringLiteral(" · local")
                     : QStringLiteral("Extracted · ") + s.label + QStringLiteral(" · tap to redo");
        break;
    }
    return s;
}

// The code crosses to QML as a plain int, so the order of StatusCode matters to whoever compares
// it: processing is 0 and extracted is 7. The spinner reads the capture's own status because
// StatusCode::processing also covers pending and transcribing, which do not spin.
QVariantMap statusInfo(const Capture &capture)
{
    const Status s = status(capture);
    // clang-format off
    return {{QStringLiteral("code"), int(s.code)},       {QStringLiteral("label"), s.label},
            {QStringLiteral("icon"), s.icon},            {QStringLiteral("colorRole"), s.colorRole},
            {QStringLiteral("medium"), s.medium},        {QStringLiteral("hint"), s.hint},
            {QStringLiteral("spinner"), capture.status == Capture::Status::extracting}};
    // clang-format on
}

bool isOpenableLink(const QString &link)
{
    // Strict parsing makes a malformed link invalid instead of repairing it into something that
    // might pass.
    const QUrl url(link, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    // The scheme test turns away file and mailto links; the host test turns away an http link that
    // names no server.
    return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https"))
           && !url.host().isEmpty();
}

// False can also come from the desktop refusing the request, not just from the check.
bool openLink(const QString &link)
{
    if (!isOpenableLink(link)) {
        // Logs at most 200 characters of the link, so a huge one cannot flood the log.
        FileLogger::log(QStringLiteral("⚠️ link not opened (only http and https open): ") + link.left(200));
        return false;
    }
    // Parsed with the same strict mode as the check, so the URL opened is the one that was
    // approved.
    return QDesktopServices::openUrl(QUrl(link, QUrl::StrictMode));
}

bool openScreenshot(const QString &relativePath)
{
    // Nothing is opened unless the store turns the relative path into a file path.
    const std::optional<QString> file = ScreenshotStore::filePath(relativePath);
    if (!file) {
        FileLogger::log(QStringLiteral("⚠️ screenshot not opened (not a screenshot file): ") + relativePath.left(200));
        return false;
    }
    // Existence is only logged; the open is attempted either way and its result returned.
    FileLogger::log(QStringLiteral("  File exists at path: ")
                    + (QFileInfo::exists(*file) ? QStringLiteral("true") : QStringLiteral("false")));
    // fromLocalFile() keeps characters such as # and % as part of the file name; parsing the path
    // as a URL string would give them a special meaning.
    return QDesktopServices::openUrl(QUrl::fromLocalFile(*file));
}

// A missing file adds log lines but does not stop the attempt to open it. Only a path that yields
// no URL returns early.
bool openScreenshotClicked(const Capture &capture, const QString &relativePath, const Store &store)
{
    // Lines of a click on the card: a screenshot that will not open is traced from here.
    const char *origin = "Views/Library/CaptureCard.qml";
    const auto said = [](bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); };
    FileLogger::log(QStringLiteral("🖱️ Screenshot button CLICKED"), origin);
    FileLogger::log(QStringLiteral("  capture.id: ") + capture.id.toString(QUuid::WithoutBraces).toUpper(), origin);
    FileLogger::log(QStringLiteral("  capture.raw: ") + capture.raw, origin);
    FileLogger::log(QStringLiteral("  localImagePath at click time: ") + relativePath, origin);
    // An empty URL means the path was refused.
    const QUrl file = ScreenshotStore::url(relativePath);
    if (file.isEmpty()) {
        FileLogger::log(QStringLiteral("⚠️ screenshot not opened (not a screenshot file): ") + relativePath.left(200), origin);
        return false;
    }
    const QString path = file.toLocalFile();
    FileLogger::log(QStringLiteral("  Resolved URL: ") + path, origin);
    const bool exists = QFileInfo::exists(path);
    FileLogger::log(QStringLiteral("  File exists at path: ") + said(exists), origin);
    if (!exists) {
        FileLogger::log(QStringLiteral("  ✗ FILE NOT FOUND - checking alternatives:"), origin);
        const QString data = QDir(Store::baseDirectory()).filePath(QStringLiteral("data"));
        // This alternative location is only tested for existence and never opened in place of the
        // resolved file.
        const QString regular = QDir(data).filePath(relativePath);
        FileLogger::log(QStringLiteral("    In regular Store.dataURL: ") + regular + QStringLiteral(" — exists: ")
                            + said(QFileInfo::exists(regular)),
                        origin);
        const QDir folder(QDir(data).filePath(QStringLiteral("screenshots")));
        if (folder.exists() && folder.isReadable()) {
            FileLogger::log(QStringLiteral("    Files in DEBUG screenshots dir (") + folder.path() + QStringLiteral("):"), origin);
            const QStringList names = folder.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                                                       QDir::Unsorted);
            // Lists five names at most, in whatever order the directory gives them; a shorter list
            // is taken whole.
            for (const QString &name : names.mid(0, 5))
                FileLogger::log(QStringLiteral("      - ") + name, origin);
        }
    }
    FileLogger::log(QStringLiteral("  Checking current Store.shared state:"), origin);
    // Position and capture are read from one held snapshot, since an index from one list could
    // point at another capture in a newer one. The path found here can then be compared with the
    // one logged at click time.
    const std::shared_ptr<const CaptureSnapshot> snapshot = store.snapshot();
    if (const std::optional<size_t> position = snapshot->positionOf(capture.id))
        FileLogger::log(QStringLiteral("    Current in Store: localImagePath=")
                            + snapshot->at(*position).localImagePath.value_or(QStringLiteral("nil")),
                        origin);
    else
        FileLogger::log(QStringLiteral("    NOT FOUND in Store.shared.captures!"), origin);
    const bool opened = QDesktopServices::openUrl(file);
    FileLogger::log(QStringLiteral("  NSWorkspace.open result: ") + said(opened), origin);
    return opened;
}

void copyToClipboard(const QString &text)
{
    // The clipboard belongs to the application object, so it is not freed here and a
    // QGuiApplication must exist.
    QClipboard *clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(text);
}

} // namespace CaptureCardRules

CaptureActionsObject &CaptureActionsObject::shared()
{
    // Created on the first call and never deleted, so no destructor runs during static teardown.
    static auto *instance = new CaptureActionsObject; // lives as long as the process
    return *instance;
}

CaptureActionsObject *CaptureActionsObject::create(QQmlEngine *, QJSEngine *)
{
    return sharedWithQml(shared());
}

Store &CaptureActionsObject::store() const
{
    // Looked up on every call, so a store set later takes effect at once.
    return m_store ? *m_store : Store::shared();
}

// The store is not owned and must stay alive while it is set; null goes back to the shared one.
// The old connection goes first, then the pointer changes, and the signal comes last so that
// bindings which re-read the count already see the new store.
void CaptureActionsObject::setStore(Store *store)
{
    QObject::disconnect(m_countConnection);
    // An empty handle is what makes the next storeCount() connect to the new store.
    m_countConnection = {};
    m_store = store;
    emit storeCountChanged();
}

// Connects to the store on the first read rather than at construction. The handle is mutable so
// this const getter can keep it; without the check, each read would add a connection and one store
// change would emit the signal several times.
int CaptureActionsObject::storeCount() const
{
    Store &current = store();
    if (!m_countConnection)
        m_countConnection = connect(&current, &Store::capturesChanged, this, &CaptureActionsObject::storeCountChanged);
    return current.count();
}

// QUuid reads ids with or without braces and in either case; text that is no id becomes the null
// id and finds nothing. The returned pointer shares ownership, so the capture stays valid after
// the snapshot is released.
std::shared_ptr<const Capture> CaptureActionsObject::captureWithId(const QString &id) const
{
    const QUuid uuid(id);
    if (uuid.isNull())
        return nullptr;
    const std::shared_ptr<const CaptureSnapshot> snapshot = store().snapshot();
    const std::optional<size_t> position = snapshot->positionOf(uuid);
    return position ? snapshot->shared(*position) : nullptr;
}

QVariantList CaptureActionsObject::menuItems(const QString &id, bool canRename, bool canDelete) const
{
    QVariantList out;
    if (const auto capture = captureWithId(id)) {
        const QString captureId = capture->id.toString(QUuid::WithoutBraces).toUpper();
        // Note the order: actions() takes the delete flag before the rename flag, the reverse of
        // this method's parameters.
        for (const CaptureAction &action : CaptureAction::actions(*capture, canDelete, canRename))
            out << QVariantMap{{QStringLiteral("title"), action.title()},
                               {QStringLiteral("kind"), CaptureAction::kindName(action.kind)},
                               {QStringLiteral("payload"), action.payload},
                               {QStringLiteral("captureId"), captureId}};
    }
    return out;
}

void CaptureActionsObject::performMenuItem(const QVariantMap &item)
{
    // A missing key reads as an empty string, which matches no kind, so an incomplete item is
    // ignored.
    const std::optional<CaptureAction::Kind> kind = CaptureAction::kindNamed(item.value(QStringLiteral("kind")).toString());
    if (!kind)
        return;
    const QString id = item.value(QStringLiteral("captureId")).toString();
    // Capturing id by reference works because perform() calls the callback before it returns.
    CaptureAction::perform(CaptureAction{*kind, item.value(QStringLiteral("payload")).toString()}, [&] { remove(id); });
}

namespace {

QCoro::Task<void> renameLogged(Store &store, QUuid id, QString title)
{
    // The caller drops the task, so an exception has to be handled here to be noticed. Id and
    // title are taken by value because the coroutine outlives the call that started it; the store
    // is a reference and must live until the write ends.
    try {
        auto renaming = store.rename(id, title);
        co_await renaming;
    } catch (const std::exception &error) {
        FileLogger::log(QStringLiteral("⚠️ rename failed: ") + QString::fromUtf8(error.what()));
    }
}

// A capture the user deleted that stays in the list must not look like a
// slow delete: the library says it failed, as it says a failed search.
QCoro::Task<void> removeReported(Store &store, QUuid id)
{
    try {
        // Held in a local so the task stays alive while this coroutine is suspended on it.
        auto removing = store.remove(id);
        co_await removing;
    } catch (const std::exception &error) {
        FileLogger::log(QStringLiteral("⚠️ delete failed: ") + QString::fromUtf8(error.what()));
        NotificationService::shared().show(QStringLiteral("delete-failed"),
                                           QStringLiteral("Couldn't delete the capture. Please try again."));
    }
}

} // namespace

void CaptureActionsObject::enrich(const QString &id)
{
    // Unlike remove(), this looks the capture up first, so an id the store does not hold is never
    // queued.
    if (const auto capture = captureWithId(id))
        IngestQueue::shared().enqueue(capture->id);
}

void CaptureActionsObject::remove(const QString &id)
{
    // Checks only that the id is well formed; whether the store still holds it is left to the
    // delete itself.
    const QUuid uuid(id);
    if (uuid.isNull())
        return;
    // The delete and the re-read run off the main thread; the list drops the
    // capture when the re-read is published.
    removeReported(store(), uuid);
}

bool CaptureActionsObject::rename(const QString &id, const QString &title)
{
    const QUuid uuid(id);
    // Trimmed before the test, so a title of spaces counts as blank, and "  Notes " is stored as
    // "Notes".
    const QString trimmed = Text::trimmed(title);
    if (uuid.isNull() || trimmed.isEmpty())
        return false;
    // The write runs on the database's write queue; the list shows the new
    // title when the store republishes the row.
    renameLogged(store(), uuid, trimmed);
    // True means the id and title were accepted and the write was started. A failure after this
    // point reaches only the log.
    return true;
}

bool CaptureActionsObject::openCapture(const QString &id)
{
    const auto capture = captureWithId(id);
    if (!capture)
        return false;
    // A screenshot without an image path falls through to its link, if it has one. The held
    // capture pointer keeps the references passed here valid.
    if (capture->kind == Capture::Kind::screenshot && capture->localImagePath)
        return CaptureCardRules::openScreenshotClicked(*capture, *capture->localImagePath, store());
    return capture->sourceURL && CaptureCardRules::openLink(*capture->sourceURL);
}

QString CaptureActionsObject::answerLineHtml(const QString &markdown)
{
    QTextDocument document;
    document.setMarkdown(markdown, QTextDocument::MarkdownFeatures(QTextDocument::MarkdownDialectGitHub
                                                                   | QTextDocument::MarkdownNoHTML));
    // Images are removed back to front so earlier positions stay valid.
    QList<QPair<int, int>> images;
    // Positions are gathered first and the text edited afterwards, because removing text while
    // walking the fragments would upset the walk.
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next())
        for (auto it = block.begin(); !it.atEnd(); ++it)
            if (it.fragment().charFormat().isImageFormat())
                images.append({it.fragment().position(), it.fragment().length()});
    // With images at 5 and 20, one character each, removing the first one first would move the
    // other to 19.
    for (auto it = images.crbegin(); it != images.crend(); ++it) {
        QTextCursor cursor(&document);
        cursor.setPosition(it->first);
        // Keeping the anchor turns the two positions into a selection that covers exactly the
        // image.
        cursor.setPosition(it->first + it->second, QTextCursor::KeepAnchor);
        cursor.removeSelectedText();
    }
    // 8 pixels between the wrapped lines of a block, on top of the font's own line height.
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        QTextCursor cursor(block);
        // Starts from the block's own format, so list indents and margins survive when it is set
        // back.
        QTextBlockFormat format = block.blockFormat();
        format.setLineHeight(8, QTextBlockFormat::LineDistanceHeight);
        cursor.setBlockFormat(format);
    }
    // Plain HTML of the remaining text: no style sheet, no resources.
    QString html = document.toHtml();
    // Finds the end of the opening body tag, attributes included, and keeps what lies before the
    // closing one. If the tag ends at 140 and the closing one starts at 300, 159 characters from
    // 141 are taken. When either is missing, the whole HTML is returned.
    const int body = html.indexOf(QLatin1String("<body"));
    const int open = body >= 0 ? html.indexOf(QLatin1Char('>'), body) : -1;
    const int close = html.lastIndexOf(QLatin1String("</body>"));
    if (open >= 0 && close > open)
        html = html.mid(open + 1, close - open - 1).trimmed();
    return html;
}
