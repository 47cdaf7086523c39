#include "App/TextPaste.h"

#include "App/ClipboardReader.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPointer>
#include <QQuickItem>

#include <optional>

namespace {

bool isTextEdit(const QObject *object)
{
    return object->inherits("QQuickTextEdit");
}

// A text item (TextInput, TextField, TextEdit, TextArea) the user may type in.
QQuickItem *editableText(QObject *object)
{
    if (!object->inherits("QQuickTextInput") && !isTextEdit(object))
        return nullptr;
    auto *item = static_cast<QQuickItem *>(object);
    if (item->property("readOnly").toBool() || !item->isEnabled())
        return nullptr;
    return item;
}

// Puts the text in as the item's own paste does: at the cursor, in place of
// the selection, through the item's own checks (length, validator), as a step
// to undo. An input method's commit is the one public way in that does all of
// that in both kinds of text item.
void commit(QQuickItem *item, const QString &text)
{
    QInputMethodEvent commit;
    commit.setCommitString(text);
    QCoreApplication::sendEvent(item, &commit);
}

// A text input counts keys typed after an input method's text into the same
// step to undo; after a paste from the keys they are a step of their own. A
// move of the cursor ends the step.
void endUndoStep(QQuickItem *input)
{
    const int cursor = input->property("cursorPosition").toInt();
    const int length = input->property("length").toInt();
    if (length == 0)
        return;
    input->setProperty("cursorPosition", cursor > 0 ? cursor - 1 : cursor + 1);
    input->setProperty("cursorPosition", cursor);
}

// The paste from the keys.
void putIn(QQuickItem *item, const QString &text)
{
    commit(item, text);
    if (!isTextEdit(item))
        endUndoStep(item);
}

} // namespace

TextPaste::TextPaste(QObject *parent) : QObject(parent)
{
    QCoreApplication::instance()->installEventFilter(this);
}

TextPaste::~TextPaste()
{
    if (QCoreApplication::instance())
        QCoreApplication::instance()->removeEventFilter(this);
}

bool TextPaste::eventFilter(QObject *watched, QEvent *event)
{
    const QEvent::Type type = event->type();
    if (type != QEvent::KeyPress && type != QEvent::MouseButtonRelease)
        return false;
    QQuickItem *item = editableText(watched);
    if (!item)
        return false;
    QClipboard *clipboard = QGuiApplication::clipboard();
    const QPointer<QQuickItem> target(item);
    const auto request = [&] {
        m_latest.insert(item, ++m_requests);
        return m_requests;
    };

    if (type == QEvent::KeyPress) {
        auto *key = static_cast<QKeyEvent *>(event);
        if (!key->matches(QKeySequence::Paste))
            return false;
        // Every paste key pastes the clipboard, as in the items themselves.
        ClipboardReader::readText(this, QClipboard::Clipboard, [this, target, number = request(), item](std::optional<QString> text) {
            // A clipboard that could not be read (a silent owner, an X server
            // out of reach) pastes nothing and keeps the selection: only one
            // known to hold no text takes the selection away.
            if (!latest(item, number) || !text || !target || !editableText(target))
                return;
            if (!text->isEmpty()) {
                putIn(target, *text);
            } else if (!isTextEdit(target) && !target->property("selectedText").toString().isEmpty()) {
                // Nothing to paste (a picture, say) still takes a text input's selection away, as its own paste does.
                QMetaObject::invokeMethod(target, "remove", Q_ARG(int, target->property("selectionStart").toInt()),
                                          Q_ARG(int, target->property("selectionEnd").toInt()));
                endUndoStep(target);
            }
        });
        key->accept();
        return true;
    }

    // The middle button pastes the primary selection where the window system has one.
    auto *mouse = static_cast<QMouseEvent *>(event);
    const QInputDevice::DeviceType device = mouse->pointingDevice()->type();
    if (mouse->button() != Qt::MiddleButton || !clipboard->supportsSelection()
        || (device != QInputDevice::DeviceType::Mouse && device != QInputDevice::DeviceType::TouchPad))
        return false;
    // The item still sees the button let go (it ends what the press began),
    // as a release of no button, which pastes nothing.
    QMouseEvent released(QEvent::MouseButtonRelease, mouse->position(), mouse->scenePosition(),
                         mouse->globalPosition(), Qt::NoButton, mouse->buttons(), mouse->modifiers(),
                         mouse->pointingDevice());
    QCoreApplication::sendEvent(item, &released);
    const QPointF at = mouse->position();
    ClipboardReader::readText(this, QClipboard::Selection, [this, target, at, number = request(), item](std::optional<QString> text) {
        if (!latest(item, number) || !text || !target || !editableText(target))
            return;
        if (isTextEdit(target)) {
            // A text edit pastes where the button was let go.
            int position = -1;
            QMetaObject::invokeMethod(target, "positionAt", Q_RETURN_ARG(int, position), Q_ARG(qreal, at.x()),
                                      Q_ARG(qreal, at.y()));
            if (position >= 0)
                target->setProperty("cursorPosition", position);
        } else {
            // A text input pastes at its cursor (which the press put there)
            // and leaves any selection in place.
            QMetaObject::invokeMethod(target, "deselect");
        }
        // (A text input's own paste with the button runs on into what is typed next.)
        if (!text->isEmpty())
            commit(target, *text);
    });
    mouse->accept();
    return true;
}

bool TextPaste::latest(const QQuickItem *item, quint64 number)
{
    const auto found = m_latest.constFind(item);
    if (found == m_latest.cend() || *found != number)
        return false;
    m_latest.erase(found);
    return true;
}
