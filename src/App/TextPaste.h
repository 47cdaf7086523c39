#pragma once

#include <QObject>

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
};
