#pragma once

#include <QHash>
#include <QObject>

class QQuickItem;

// Pastes into the application's text fields without making the main thread
// wait for the clipboard's owner. Qt's text items read the clipboard on the
// main thread when asked to paste (the paste keys, a middle click that pastes
// the primary selection), and an owner that never answers freezes the whole
// interface for many seconds per paste. Installed on the application, this
// takes those requests from editable text items, reads the text through
// ClipboardReader and then puts it in as the item would have: at the cursor,
// in place of the selection, as one step to undo.
class TextPaste : public QObject {
public:
    explicit TextPaste(QObject *parent = nullptr);
    ~TextPaste() override;

    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // Whether the answer to request `number` for the item is still wanted:
    // only the item's latest, so an answer that comes late never lands after
    // (or in the middle of) what a later paste put in.
    bool latest(const QQuickItem *item, quint64 number);

    quint64 m_requests = 0;
    QHash<const QQuickItem *, quint64> m_latest;
};
