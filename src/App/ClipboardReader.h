#pragma once

#include <QAbstractNativeEventFilter>
#include <QByteArray>
#include <QClipboard>
#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QMimeData;

// Reads the clipboard without ever making the main thread wait for its owner.
// Qt's own X11 clipboard waits on the main thread, up to five seconds per
// request, for an owner that may never answer. On X11 the selection is asked
// for here on a connection of its own, on a worker thread, within a time limit.
// Where this process owns the clipboard, Qt's copy is read (it is local then),
// and so it is off X11 (offscreen).
namespace ClipboardReader {

using Done = std::function<void(std::shared_ptr<const QMimeData>)>;

// How long the owner may take over all of its answers.
inline constexpr std::chrono::milliseconds answerLimit{1500};

// Calls `done` on the main thread, after this call returned, with a copy of
// what the clipboard offers (images, a file list, text), or with null when it
// could not be read: the owner did not answer in time, or the X server could
// not be reached. Nothing is called once `context` is gone.
void read(QObject *context, Done done);

using TextDone = std::function<void(std::optional<QString>)>;

// Calls `done` on the main thread, after this call returned, with the text of
// the clipboard or, for QClipboard::Selection, of the primary selection (empty
// when it has no owner or no text), or with none when it could not be read:
// the owner did not answer in time, or the X server could not be reached.
// Nothing is called once `context` is gone.
void readText(QObject *context, QClipboard::Mode mode, TextDone done);

// The X11 half of readText, for any display.
std::optional<QString> readTextFromX11(const QByteArray &display, QClipboard::Mode mode,
                                       std::chrono::milliseconds limit);

// The X11 half, for any display: asks the owner of CLIPBOARD for its images,
// file list and text. Empty when there is no owner; null when it did not
// answer in time or the display could not be asked.
std::shared_ptr<QMimeData> readFromX11(const QByteArray &display, std::chrono::milliseconds limit);

// Whether the owner of CLIPBOARD answers within the limit (true when there is
// none; false when the display could not be asked).
bool ownerAnswers(const QByteArray &display, std::chrono::milliseconds limit);

} // namespace ClipboardReader

// Holds back Qt's news of a new clipboard owner until that owner has shown it
// answers. On that news every editable text item asks the owner, on the main
// thread, whether it can paste: an owner that never answers would freeze the
// interface for seconds per item. The news is handed on (sent again to Qt's
// own window) once the owner answered, and never for one that does not.
class ClipboardOwnerWatch : public QObject, public QAbstractNativeEventFilter {
public:
    explicit ClipboardOwnerWatch(QObject *parent = nullptr);
    ~ClipboardOwnerWatch() override;

    bool nativeEventFilter(const QByteArray &eventType, void *message, qintptr *result) override;

private:
    uint8_t m_selectionNotify = 0;
    uint32_t m_clipboard = 0;
    quint64 m_latest = 0;
};
