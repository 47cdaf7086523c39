#include "Views/Data/WidgetFileDialogs.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCompleter>
#include <QEvent>
#include <QFileDialog>
#include <QHeaderView>
#include <QPointer>
#include <QScreen>
#include <QSplitter>
#include <QTreeView>

namespace {

// Room for a long file name beside its size, kind and date, as desktop file
// choosers give.
constexpr QSize roomy(860, 540);
constexpr int sidebarWidth = 170;
constexpr char sized[] = "quenloSized";

void giveRoom(QFileDialog &dialog)
{
    // Once: the user's own resizing is kept when it opens again.
    if (dialog.property(sized).toBool())
        return;
    dialog.setProperty(sized, true);
    QSize size = roomy.expandedTo(dialog.size());
    if (const QScreen *screen = dialog.screen())
        size = size.boundedTo(screen->availableGeometry().size() * 9 / 10);
    dialog.resize(size);
    // The places beside the list show their names whole.
    if (auto *split = dialog.findChild<QSplitter *>(QStringLiteral("splitter")); split && split->count() == 2)
        split->setSizes({sidebarWidth, size.width() - sidebarWidth});
    // The name takes what the size, kind and date leave.
    if (auto *details = dialog.findChild<QTreeView *>(QStringLiteral("treeView"))) {
        QHeaderView *header = details->header();
        header->setStretchLastSection(false);
        header->setSectionResizeMode(0, QHeaderView::Stretch);
        for (int column = 1; column < header->count(); ++column)
            header->setSectionResizeMode(column, QHeaderView::ResizeToContents);
    }
}

// The list of names the field proposes is offered only while the dialog is
// open: the completer would show it, after the dialog closed, as soon as the
// folder's listing arrived.
void proposeNames(QFileDialog &dialog, bool open)
{
    for (QCompleter *completer : dialog.findChildren<QCompleter *>()) {
        if (open) {
            completer->setCompletionMode(QCompleter::PopupCompletion);
            continue;
        }
        // Gone from the screen at once, asked while the mode still has a list
        // (in the inline mode popup() gives none).
        if (QAbstractItemView *names = completer->popup())
            names->hide();
        // The dialog closes from within the list's own handling of a key (Return
        // on a proposed name), which goes on using the list afterwards: the
        // change of mode, which deletes the list, waits for the next turn. A
        // listing that arrives before then is hidden with it.
        QMetaObject::invokeMethod(
            completer,
            [completer, dialog = QPointer<QFileDialog>(&dialog)] {
                if (!dialog || dialog->isVisible())
                    return;
                if (QAbstractItemView *names = completer->popup())
                    names->hide();
                completer->setCompletionMode(QCompleter::InlineCompletion);
            },
            Qt::QueuedConnection);
    }
}

class WidgetFileDialogTending : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::Show && event->type() != QEvent::Hide)
            return false;
        auto *dialog = qobject_cast<QFileDialog *>(watched);
        if (!dialog)
            return false;
        const bool open = event->type() == QEvent::Show;
        if (open)
            giveRoom(*dialog);
        proposeNames(*dialog, open);
        return false;
    }
};

} // namespace

void tendWidgetFileDialogs()
{
    static bool installed = false;
    auto *app = qobject_cast<QApplication *>(QCoreApplication::instance());
    if (installed || !app)
        return;
    installed = true;
    app->installEventFilter(new WidgetFileDialogTending(app));
}
