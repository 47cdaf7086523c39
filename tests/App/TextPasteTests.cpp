// Pasting into the application's text fields on a real X server (run on Xvfb
// with the xcb platform): keys and clicks come through XTEST as a user's do,
// the clipboard and the primary selection from real owners (xclip) and from one
// that never answers. The fields are the application's own: the library's
// search field, and the design system's text field, password field and text
// area.
#include "App/ClipboardReader.h"
#include "App/TextPaste.h"
#include "Models/StoreTestFixture.h"
#include "support/HttpTestServer.h"
#include "support/LibraryViewHarness.h"
#include "support/SilentClipboardOwner.h"
#include "support/XSession.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QProcess>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickView>
#include <QQuickWindow>
#include <QScopeGuard>
#include <QTimer>

#include <memory>
#include <optional>

using namespace std::chrono_literals;

namespace {

bool isTextItem(const QObject *object)
{
    return object->inherits("QQuickTextInput") || object->inherits("QQuickTextEdit");
}

QQuickItem *textItemIn(QQuickItem *item)
{
    if (!item)
        return nullptr;
    if (isTextItem(item))
        return item;
    for (QQuickItem *child : item->childItems()) {
        if (QQuickItem *found = textItemIn(child))
            return found;
    }
    return nullptr;
}

QQuickItem *itemNamed(QQuickItem *item, const QString &name)
{
    if (item->objectName() == name)
        return item;
    for (QQuickItem *child : item->childItems()) {
        if (QQuickItem *found = itemNamed(child, name))
            return found;
    }
    return nullptr;
}

// Turns of the event loop: a timer that only fires while the main thread is free.
class Heartbeat {
public:
    Heartbeat()
    {
        m_timer.setInterval(10);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { ++ticks; });
        m_timer.start();
    }
    int ticks = 0;

private:
    QTimer m_timer;
};

// Sees every request to paste that reaches a text item, before anything else
// does (installed last, so asked first), and the heartbeat's count then.
class PasteRequests : public QObject {
public:
    explicit PasteRequests(const Heartbeat &heart) : m_heart(heart)
    {
        QCoreApplication::instance()->installEventFilter(this);
    }
    ~PasteRequests() override { QCoreApplication::instance()->removeEventFilter(this); }

    int seen = 0;
    int ticksAtLast = 0;

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (!isTextItem(watched))
            return false;
        const bool key = event->type() == QEvent::KeyPress && static_cast<QKeyEvent *>(event)->matches(QKeySequence::Paste);
        const bool middle = event->type() == QEvent::MouseButtonRelease
                            && static_cast<QMouseEvent *>(event)->button() == Qt::MiddleButton;
        if (key || middle) {
            ++seen;
            ticksAtLast = m_heart.ticks;
        }
        return false;
    }

private:
    const Heartbeat &m_heart;
};

// Runs xdotool to its end. What it sends waits in the X server's queue for
// this process, which takes it in when the test next turns the event loop.
bool xdotool(const QStringList &arguments)
{
    QProcess tool;
    tool.start(QStringLiteral("xdotool"), arguments);
    return tool.waitForFinished(10000) && tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0;
}

QByteArray display()
{
    return qgetenv("DISPLAY");
}

// The design system's fields in a window of their own.
const char *designFields = R"(
import QtQuick
import Quenlo.Components
Window {
    x: 0; y: 680; width: 600; height: 260
    visible: true
    Column {
        spacing: 12
        padding: 12
        ZoTextField { objectName: "line"; width: 560 }
        ZoTextField { objectName: "secret"; width: 560; isSecure: true }
        ZoTextField { objectName: "area"; width: 560; height: 120; axis: Qt.Vertical }
    }
}
)";

class TextPasteTest : public StoreTestBase {
protected:
    void SetUp() override
    {
        if (QGuiApplication::platformName() != QLatin1String("xcb"))
            GTEST_SKIP() << "pastes through X11: runs on Xvfb";
        // As the application starts its clipboard guards, before any text field exists.
        watch = std::make_unique<ClipboardOwnerWatch>();
        seed({});
        library = std::make_unique<QQuickView>();
        loadLibraryView(*library, open());
        ASSERT_FALSE(HasFatalFailure());

        library->setPosition(0, 0);

        engine = std::make_unique<QQmlEngine>();
        setUpDesignComponents(*engine);
        QQmlComponent component(engine.get());
        component.setData(designFields, QUrl());
        design.reset(qobject_cast<QQuickWindow *>(component.create()));
        ASSERT_TRUE(design) << component.errorString().toStdString();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(design.get()));
    }
    void TearDown() override
    {
        paste.reset();
        library.reset();
        design.reset();
        engine.reset();
        watch.reset();
        owners.clear();
        CaptureActionsObject::shared().setStore(nullptr);
        StoreTestBase::TearDown();
    }

    // The text item of a field, by the field's name.
    QQuickItem *field(const QString &name)
    {
        if (name == QLatin1String("search"))
            return textItemIn(library->rootObject()->findChild<QQuickItem *>(QStringLiteral("searchField")));
        QQuickItem *zo = itemNamed(design->contentItem(), name);
        return zo ? zo->property("input").value<QQuickItem *>() : nullptr;
    }

    // Gives the field the keys, as a click on it would (the window in front, the field focused).
    bool focus(QQuickItem *item)
    {
        QQuickWindow *window = item->window();
        window->raise();
        window->requestActivate();
        if (!QTest::qWaitForWindowActive(window))
            return false;
        item->forceActiveFocus();
        return waitUntil([&] { return item->hasActiveFocus(); }, 2000);
    }

    // xclip owning the selection with the text, answering for it.
    bool serve(QClipboard::Mode mode, const QString &text)
    {
        auto xclip = std::make_unique<QProcess>();
        xclip->start(QStringLiteral("xclip"), {QStringLiteral("-quiet"), QStringLiteral("-selection"),
                                               mode == QClipboard::Selection ? QStringLiteral("primary")
                                                                             : QStringLiteral("clipboard")});
        xclip->write(text.toUtf8());
        xclip->closeWriteChannel();
        owners.push_back(std::move(xclip));
        return waitUntil([&] { return ClipboardReader::readTextFromX11(display(), mode, 1s) == text; }, 5000);
    }

    // xclip owning the clipboard with a picture and no text.
    bool serveImage()
    {
        const QString path = root.filePath(QStringLiteral("picture.png"));
        QImage picture(8, 8, QImage::Format_RGB32);
        picture.fill(Qt::red);
        if (!picture.save(path))
            return false;
        auto xclip = std::make_unique<QProcess>();
        xclip->start(QStringLiteral("xclip"), {QStringLiteral("-quiet"), QStringLiteral("-selection"), QStringLiteral("clipboard"),
                                               QStringLiteral("-t"), QStringLiteral("image/png"), QStringLiteral("-i"), path});
        owners.push_back(std::move(xclip));
        return waitUntil([&] {
            const auto offered = ClipboardReader::readFromX11(display(), 1s);
            return offered && offered->hasFormat(QStringLiteral("image/png"));
        },
                         5000);
    }

    // Where in the screen the text item shows the gap before the character at `position`.
    static QPoint screenPointOf(QQuickItem *item, int position)
    {
        QRectF rect;
        QMetaObject::invokeMethod(item, "positionToRectangle", Q_RETURN_ARG(QRectF, rect), Q_ARG(int, position));
        return item->mapToGlobal(QPointF(rect.x() + 1, rect.center().y())).toPoint();
    }

    std::unique_ptr<ClipboardOwnerWatch> watch;
    std::unique_ptr<TextPaste> paste;
    std::unique_ptr<QQuickView> library;
    std::unique_ptr<QQmlEngine> engine;
    std::unique_ptr<QQuickWindow> design;
    std::vector<std::unique_ptr<QProcess>> owners;
};

struct Outcome {
    QString text;
    int cursor = -1;
    QString typed;
    QStringList undone;
};

std::ostream &operator<<(std::ostream &out, const Outcome &o)
{
    return out << '"' << o.text.toStdString() << "\" cursor " << o.cursor << ", then \"" << o.typed.toStdString()
               << "\", undone \"" << o.undone.join(QStringLiteral("\", \"")).toStdString() << '"';
}

} // namespace

// With owners that answer, a paste ends exactly as Qt's own paste ends: the
// text at the cursor in place of the selection, the cursor after it, a key
// typed next a step to undo of its own and one more undo taking the paste back; the paste keys (Ctrl+Shift+Insert too) read the
// clipboard, the middle button the primary selection. Each case runs with Qt's own
// paste and then with the application's, and both must agree.
TEST_F(TextPasteTest, PastesWhatTheOwnerGivesAsTheTextItemsThemselvesDo)
{
    enum class Action { ctrlV,
                        shiftInsert,
                        ctrlShiftInsert,
                        middleClick };
    struct Case {
        const char *name;
        const char *field;
        const char *before;
        int selectionStart, selectionEnd; // the cursor at the end
        Action action;
        const char *clip; // none: a picture only
        const char *expected;
    };
    const Case cases[] = {
        {"search: Ctrl+V over a selection", "search", "hello world", 6, 11, Action::ctrlV, "there ✓", "hello there ✓"},
        {"search: Shift+Insert at the cursor", "search", "hello world", 5, 5, Action::shiftInsert, "there ✓", "hellothere ✓ world"},
        {"search: Ctrl+Shift+Insert pastes the clipboard", "search", "hello world", 0, 0, Action::ctrlShiftInsert,
         "there ✓", "there ✓hello world"},
        {"search: middle click pastes the selection there", "search", "hello world", 0, 11, Action::middleClick, "there ✓",
         "hellprimary βo world"},
        {"search: lines into a line", "search", "", 0, 0, Action::ctrlV, "first\nsecond", "first\nsecond"},
        {"search: no text to paste takes the selection away", "search", "hello world", 0, 6, Action::ctrlV, nullptr,
         "world"},
        {"text area: no text to paste", "area", "hello world", 0, 0, Action::ctrlV, nullptr, "hello world"},
        {"text field: Ctrl+V over all", "line", "old", 0, 3, Action::ctrlV, "there ✓", "there ✓"},
        {"password: Ctrl+V", "secret", "sk-", 3, 3, Action::ctrlV, "there ✓", "sk-there ✓"},
        {"text area: Ctrl+V over a selection", "area", "one\ntwo", 4, 7, Action::ctrlV, "there ✓", "one\nthere ✓"},
        {"text area: lines", "area", "end", 0, 0, Action::ctrlV, "first\nsecond", "first\nsecondend"},
        {"text area: Ctrl+Shift+Insert pastes the clipboard", "area", "hello world", 0, 0, Action::ctrlShiftInsert,
         "there ✓", "there ✓hello world"},
        {"text area: middle click", "area", "hello world", 0, 0, Action::middleClick, "there ✓", "hellprimary βo world"},
    };

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.clip)
            ASSERT_TRUE(serve(QClipboard::Clipboard, QString::fromUtf8(c.clip)));
        else
            ASSERT_TRUE(serveImage());
        ASSERT_TRUE(serve(QClipboard::Selection, QStringLiteral("primary β")));
        QQuickItem *item = field(QLatin1String(c.field));
        ASSERT_TRUE(item);
        ASSERT_TRUE(focus(item));

        std::optional<Outcome> natives;
        for (const bool ours : {false, true}) {
            SCOPED_TRACE(ours ? "the application's paste" : "Qt's own paste");
            paste.reset(ours ? new TextPaste : nullptr);
            item->setProperty("text", QString());
            item->setProperty("text", QString::fromUtf8(c.before));
            ASSERT_TRUE(waitUntil([&] { return item->property("text").toString() == QString::fromUtf8(c.before); }));
            QMetaObject::invokeMethod(item, "select", Q_ARG(int, c.selectionStart), Q_ARG(int, c.selectionEnd));

            switch (c.action) {
            case Action::ctrlV:
                ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("ctrl+v")}));
                break;
            case Action::shiftInsert:
                ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("shift+Insert")}));
                break;
            case Action::ctrlShiftInsert:
                ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("ctrl+shift+Insert")}));
                break;
            case Action::middleClick: {
                const QPoint at = screenPointOf(item, 4);
                ASSERT_TRUE(xdotool({QStringLiteral("mousemove"), QString::number(at.x()), QString::number(at.y()),
                                     QStringLiteral("click"), QStringLiteral("2")}));
                break;
            }
            }
            const QString expected = QString::fromUtf8(c.expected);
            EXPECT_TRUE(waitUntil([&] { return item->property("text").toString() == expected; }))
                << "got \"" << item->property("text").toString().toStdString() << '"';
            Outcome outcome{item->property("text").toString(), item->property("cursorPosition").toInt(), {}, {}};
            // A key typed after the paste is a step to undo of its own, the paste another.
            ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("x")}));
            waitUntil([&] { return item->property("text").toString() != expected; }, 1000);
            outcome.typed = item->property("text").toString();
            for (int undo = 0; undo < 2; ++undo) {
                const QString was = item->property("text").toString();
                ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("ctrl+z")}));
                waitUntil([&] { return item->property("text").toString() != was; }, 1000);
                outcome.undone << item->property("text").toString();
            }
            if (!natives) {
                natives = outcome;
            } else {
                EXPECT_EQ(outcome.text, natives->text) << outcome << " against Qt's " << *natives;
                EXPECT_EQ(outcome.cursor, natives->cursor) << outcome << " against Qt's " << *natives;
                EXPECT_EQ(outcome.typed, natives->typed) << outcome << " against Qt's " << *natives;
                EXPECT_EQ(outcome.undone.last(), QString::fromUtf8(c.before)) << outcome;
                // Qt's text edit takes a key typed after pasted lines back with
                // the lines; here the paste stays a step of its own.
                if (!(item->inherits("QQuickTextEdit") && c.clip && QByteArray(c.clip).contains('\n'))) {
                    EXPECT_EQ(outcome.undone, natives->undone) << outcome << " against Qt's " << *natives;
                }
            }
        }
        paste.reset();
        owners.clear();
    }
}

// An owner of the clipboard and of the primary selection that never answers:
// taking them while the fields exist, pasting with the keys and with the
// middle button, the event loop goes on turning at once, keys typed meanwhile
// arrive, and the paste that gets no answer changes nothing.
TEST_F(TextPasteTest, AnOwnerThatNeverAnswersHoldsUpNothing)
{
    paste = std::make_unique<TextPaste>();
    Heartbeat heart;
    PasteRequests requests(heart);
    QQuickItem *search = field(QStringLiteral("search"));
    QQuickItem *area = field(QStringLiteral("area"));
    ASSERT_TRUE(search && area);
    ASSERT_TRUE(focus(search));
    search->setProperty("text", QStringLiteral("keep this"));

    // This process had copied something; each text field would ask the new
    // owner at once whether it can paste.
    QGuiApplication::clipboard()->setText(QStringLiteral("copied here"));
    QGuiApplication::clipboard()->setText(QStringLiteral("selected here"), QClipboard::Selection);
    ASSERT_TRUE(waitUntil([] { return QGuiApplication::clipboard()->ownsClipboard(); }));
    const int beforeOwners = heart.ticks;
    SilentClipboardOwner clipboard(QString::fromLatin1(display()));
    SilentClipboardOwner primary(QString::fromLatin1(display()), "PRIMARY");
    ASSERT_TRUE(clipboard.owns() && primary.owns());
    EXPECT_TRUE(waitUntil([&] { return heart.ticks >= beforeOwners + 20; }, 4000))
        << "the event loop stopped when a silent owner took the clipboard";

    struct Step {
        const char *name;
        QQuickItem *item;
        QStringList xdotool;
    };
    const Step steps[] = {
        {"Ctrl+V", search, {QStringLiteral("key"), QStringLiteral("ctrl+v")}},
        {"Shift+Insert", search, {QStringLiteral("key"), QStringLiteral("shift+Insert")}},
        {"Ctrl+Shift+Insert", search, {QStringLiteral("key"), QStringLiteral("ctrl+shift+Insert")}},
        {"middle click in the search field", search, {}},
        {"Ctrl+V in the text area", area, {QStringLiteral("key"), QStringLiteral("ctrl+v")}},
        {"middle click in the text area", area, {}},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        ASSERT_TRUE(focus(step.item));
        step.item->setProperty("text", QStringLiteral("keep this"));
        QMetaObject::invokeMethod(step.item, "select", Q_ARG(int, 5), Q_ARG(int, 9));
        const int requested = requests.seen;
        if (step.xdotool.isEmpty()) {
            const QPoint at = screenPointOf(step.item, 2);
            ASSERT_TRUE(xdotool({QStringLiteral("mousemove"), QString::number(at.x()), QString::number(at.y()),
                                 QStringLiteral("click"), QStringLiteral("2")}));
        } else {
            ASSERT_TRUE(xdotool(step.xdotool));
        }
        // Qt's own paste would hold the main thread for five seconds per question to the owner.
        EXPECT_TRUE(waitUntil([&] { return requests.seen > requested && heart.ticks >= requests.ticksAtLast + 20; }, 4000))
            << "the event loop stopped at the paste";
        // Keys typed while the owner is still being waited for arrive.
        ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("End"), QStringLiteral("exclam")}));
        EXPECT_TRUE(waitUntil([&] { return step.item->property("text").toString().endsWith(QLatin1Char('!')); }))
            << "got \"" << step.item->property("text").toString().toStdString() << '"';
        // Once the reader gave up, nothing was pasted and nothing taken away.
        QTest::qWait(int(ClipboardReader::answerLimit.count()) + 500);
        EXPECT_EQ(step.item->property("text").toString(), QStringLiteral("keep this!"));
    }
}

// The reader cannot reach the X server (here: its display is one whose server
// stopped) while an owner does hold text. A paste then puts nothing in and
// takes nothing away: "could not ask" is not an empty clipboard.
TEST_F(TextPasteTest, AClipboardThatCannotBeReadPastesNothingAndKeepsTheSelection)
{
    ASSERT_TRUE(serve(QClipboard::Clipboard, QStringLiteral("there ✓")));
    ASSERT_TRUE(serve(QClipboard::Selection, QStringLiteral("primary β")));
    paste = std::make_unique<TextPaste>();
    QByteArray stopped;
    {
        XSession gone({false, false});
        ASSERT_TRUE(gone.isRunning());
        stopped = gone.display().toLatin1();
    }
    const QByteArray reachable = display();
    qputenv("DISPLAY", stopped);
    const auto restore = qScopeGuard([&] { qputenv("DISPLAY", reachable); });

    struct Case {
        const char *name;
        const char *field;
        bool middleClick;
    };
    const Case cases[] = {
        {"search: Ctrl+V over a selection", "search", false},
        {"text field: Ctrl+V over a selection", "line", false},
        {"text area: Ctrl+V over a selection", "area", false},
        {"search: middle click", "search", true},
        {"text area: middle click", "area", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QQuickItem *item = field(QLatin1String(c.field));
        ASSERT_TRUE(item);
        ASSERT_TRUE(focus(item));
        item->setProperty("text", QStringLiteral("keep this"));
        QMetaObject::invokeMethod(item, "select", Q_ARG(int, 5), Q_ARG(int, 9));
        if (c.middleClick) {
            const QPoint at = item->mapToScene(QPointF(4, item->height() / 2)).toPoint();
            QTest::mouseClick(item->window(), Qt::MiddleButton, {}, at);
        } else {
            QTest::keyClick(item->window(), Qt::Key_V, Qt::ControlModifier);
        }
        // The reader has given up by then, whatever the reason.
        QTest::qWait(int(ClipboardReader::answerLimit.count()) + 500);
        EXPECT_EQ(item->property("text").toString().toStdString(), "keep this");
        if (!c.middleClick) {
            EXPECT_EQ(item->property("selectedText").toString().toStdString(), "this");
        }
    }
}
