#include "App/ClipboardReader.h"

#include "App/X11.h"

#include <QClipboard>
#include <QHash>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>
#include <QPointer>
#include <QThreadPool>

#include <xcb/xcb.h>

#include <poll.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

namespace ClipboardReader {
namespace {

using Clock = std::chrono::steady_clock;

xcb_atom_t intern(xcb_connection_t *c, const char *name)
{
    auto *reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return atom;
}

// One conversation with the clipboard's owner, on a connection of its own.
class Conversation {
public:
    Conversation(const QByteArray &display, std::chrono::milliseconds limit, const char *selection = "CLIPBOARD")
        : m_limit(limit), m_deadline(Clock::now() + limit)
    {
        int screenNumber = 0;
        m_c = xcb_connect(display.isEmpty() ? nullptr : display.constData(), &screenNumber);
        if (xcb_connection_has_error(m_c))
            return;
        xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(m_c));
        for (int i = 0; i < screenNumber && screens.rem; ++i)
            xcb_screen_next(&screens);
        if (!screens.rem)
            return;
        m_window = xcb_generate_id(m_c);
        const uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_create_window(m_c, XCB_COPY_FROM_PARENT, m_window, screens.data->root, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, screens.data->root_visual, XCB_CW_EVENT_MASK, &events);
        m_clipboard = intern(m_c, selection);
        m_property = intern(m_c, "QUENLO_CLIPBOARD");
        m_incr = intern(m_c, "INCR");
        m_ready = true;
    }
    ~Conversation() { xcb_disconnect(m_c); }
    Conversation(const Conversation &) = delete;
    Conversation &operator=(const Conversation &) = delete;

    // Whether the selection has an owner; none when the X server could not be
    // asked (no connection, or it broke). Not asked is not "no owner": a
    // paste that took it for an empty clipboard would delete the selected text.
    std::optional<bool> hasOwner()
    {
        if (!m_ready)
            return std::nullopt;
        auto *reply = xcb_get_selection_owner_reply(m_c, xcb_get_selection_owner(m_c, m_clipboard), nullptr);
        if (!reply)
            return std::nullopt;
        const bool owned = reply->owner != XCB_NONE;
        std::free(reply);
        return owned;
    }

    // The types the owner offers, by name.
    std::optional<QHash<QByteArray, xcb_atom_t>> targets()
    {
        const std::optional<QByteArray> list = convert(intern(m_c, "TARGETS"));
        if (!list)
            return std::nullopt;
        const auto *atoms = reinterpret_cast<const xcb_atom_t *>(list->constData());
        std::vector<xcb_get_atom_name_cookie_t> cookies;
        for (qsizetype i = 0; i < list->size() / qsizetype(sizeof(xcb_atom_t)); ++i)
            cookies.push_back(xcb_get_atom_name(m_c, atoms[i]));
        QHash<QByteArray, xcb_atom_t> named;
        for (size_t i = 0; i < cookies.size(); ++i) {
            if (auto *reply = xcb_get_atom_name_reply(m_c, cookies[i], nullptr)) {
                named.insert(QByteArray(xcb_get_atom_name_name(reply), xcb_get_atom_name_name_length(reply)), atoms[i]);
                std::free(reply);
            }
        }
        return named;
    }

    // The clipboard in one type; none when the owner refuses it or does not answer.
    std::optional<QByteArray> convert(xcb_atom_t target)
    {
        if (!m_ready || m_timedOut)
            return std::nullopt;
        xcb_convert_selection(m_c, m_window, m_clipboard, target, m_property, XCB_CURRENT_TIME);
        xcb_flush(m_c);
        xcb_generic_event_t *event = waitFor(m_deadline, [&](xcb_generic_event_t *e) {
            return (e->response_type & 0x7f) == XCB_SELECTION_NOTIFY
                   && reinterpret_cast<xcb_selection_notify_event_t *>(e)->target == target;
        });
        if (!event) {
            m_timedOut = true;
            return std::nullopt;
        }
        const bool refused = reinterpret_cast<xcb_selection_notify_event_t *>(event)->property == XCB_NONE;
        std::free(event);
        if (refused)
            return std::nullopt;
        xcb_atom_t type = XCB_NONE;
        std::optional<QByteArray> bytes = takeProperty(&type);
        if (bytes && type == m_incr)
            return takeIncrementally();
        return bytes;
    }

    // Whether some question went unanswered: the owner was silent or the
    // connection to the X server broke. What was read then may be partial.
    bool unanswered() const { return m_timedOut || xcb_connection_has_error(m_c); }

private:
    template<typename Wanted>
    xcb_generic_event_t *waitFor(Clock::time_point deadline, Wanted &&wanted)
    {
        for (;;) {
            while (xcb_generic_event_t *event = xcb_poll_for_event(m_c)) {
                if (wanted(event))
                    return event;
                std::free(event);
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (xcb_connection_has_error(m_c) || left <= 0)
                return nullptr;
            pollfd readable{xcb_get_file_descriptor(m_c), POLLIN, 0};
            ::poll(&readable, 1, int(left));
        }
    }

    // Reads our property whole and deletes it (which, during an incremental
    // transfer, asks the owner for the next piece).
    std::optional<QByteArray> takeProperty(xcb_atom_t *type)
    {
        auto *reply = xcb_get_property_reply(
            m_c, xcb_get_property(m_c, 1, m_window, m_property, XCB_GET_PROPERTY_TYPE_ANY, 0, UINT32_MAX / 4), nullptr);
        if (!reply)
            return std::nullopt;
        *type = reply->type;
        QByteArray bytes(static_cast<const char *>(xcb_get_property_value(reply)), xcb_get_property_value_length(reply));
        std::free(reply);
        return bytes;
    }

    // Large data comes in pieces, each announced by a new value of the
    // property, until an empty one. Each piece has the whole limit again: an
    // owner that goes on answering is not cut off.
    std::optional<QByteArray> takeIncrementally()
    {
        QByteArray whole;
        for (;;) {
            xcb_generic_event_t *event = waitFor(Clock::now() + m_limit, [&](xcb_generic_event_t *e) {
                if ((e->response_type & 0x7f) != XCB_PROPERTY_NOTIFY)
                    return false;
                const auto *notify = reinterpret_cast<xcb_property_notify_event_t *>(e);
                return notify->atom == m_property && notify->state == XCB_PROPERTY_NEW_VALUE;
            });
            if (!event) {
                m_timedOut = true;
                return std::nullopt;
            }
            std::free(event);
            xcb_atom_t type = XCB_NONE;
            const std::optional<QByteArray> piece = takeProperty(&type);
            if (!piece)
                return std::nullopt;
            if (piece->isEmpty())
                return whole;
            whole += *piece;
        }
    }

    xcb_connection_t *m_c = nullptr;
    xcb_window_t m_window = XCB_NONE;
    xcb_atom_t m_clipboard = XCB_NONE;
    xcb_atom_t m_property = XCB_NONE;
    xcb_atom_t m_incr = XCB_NONE;
    std::chrono::milliseconds m_limit;
    Clock::time_point m_deadline;
    bool m_ready = false;
    bool m_timedOut = false;
};

// A copy of Qt's clipboard when it is local: this process owns it, or the
// platform keeps it in the process (offscreen).
std::shared_ptr<QMimeData> copyOfLocalClipboard()
{
    const QMimeData *source = QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard);
    if (!source)
        return nullptr;
    auto copy = std::make_shared<QMimeData>();
    for (const QString &format : source->formats())
        copy->setData(format, source->data(format));
    if (source->hasImage())
        copy->setImageData(source->imageData());
    return copy;
}

// A pool ended (and waited for, within the time limit) with the application.
QThreadPool *applicationPool(int threads)
{
    auto *created = new QThreadPool(QCoreApplication::instance());
    created->setMaxThreadCount(threads);
    return created;
}

// Worker threads of their own, so a slow owner never delays other background work.
QThreadPool &pooledWorkers()
{
    static QThreadPool *pool = applicationPool(2);
    return *pool;
}

// Pastes read on threads apart from the others: one that waits out a silent
// owner (or a check of one) never holds back the next, so each paste reads the
// clipboard of the moment it was asked for, not a later one.
QThreadPool &pasteWorkers()
{
    static QThreadPool *pool = applicationPool(4);
    return *pool;
}

// The text in the first of its types offered, UTF-8 first; none when there is
// none or the owner refused it.
std::optional<QString> textOf(Conversation &owner, const QHash<QByteArray, xcb_atom_t> &offered)
{
    const std::pair<const char *, bool> textTypes[] = {
        {"UTF8_STRING", true}, {"text/plain;charset=utf-8", true}, {"STRING", false}, {"text/plain", false}};
    for (const auto &[type, utf8] : textTypes) {
        if (!offered.contains(type))
            continue;
        std::optional<QByteArray> text = owner.convert(offered.value(type));
        if (!text)
            return std::nullopt;
        // Some owners count the C string's end in.
        if (text->endsWith('\0'))
            text->chop(1);
        return utf8 ? QString::fromUtf8(*text) : QString::fromLatin1(*text);
    }
    return std::nullopt;
}

const char *selectionName(QClipboard::Mode mode)
{
    return mode == QClipboard::Selection ? "PRIMARY" : "CLIPBOARD";
}

} // namespace

std::shared_ptr<QMimeData> readFromX11(const QByteArray &display, std::chrono::milliseconds limit)
{
    Conversation owner(display, limit);
    const std::optional<bool> owned = owner.hasOwner();
    if (!owned)
        return nullptr;
    if (!*owned)
        return std::make_shared<QMimeData>(); // an empty clipboard
    const auto offered = owner.targets();
    if (!offered)
        return nullptr;
    auto data = std::make_shared<QMimeData>();
    const auto take = [&](const QByteArray &type) {
        if (!offered->contains(type))
            return false;
        const std::optional<QByteArray> bytes = owner.convert(offered->value(type));
        if (bytes)
            data->setData(QString::fromLatin1(type), *bytes);
        return bytes.has_value();
    };
    take("text/uri-list");
    const bool png = take("image/png");
    const bool tiff = take("image/tiff");
    if (!png && !tiff) {
        // Any other image type (JPEG, BMP, …): the first one offered.
        for (auto it = offered->cbegin(); it != offered->cend(); ++it) {
            if (it.key().startsWith("image/") && take(it.key()))
                break;
        }
    }
    if (const auto text = textOf(owner, *offered))
        data->setText(*text);
    if (owner.unanswered())
        return nullptr;
    return data;
}

std::optional<QString> readTextFromX11(const QByteArray &display, QClipboard::Mode mode,
                                       std::chrono::milliseconds limit)
{
    Conversation owner(display, limit, selectionName(mode));
    const std::optional<bool> owned = owner.hasOwner();
    if (!owned)
        return std::nullopt;
    if (!*owned)
        return QString();
    const auto offered = owner.targets();
    if (!offered)
        return std::nullopt;
    const std::optional<QString> text = textOf(owner, *offered);
    if (owner.unanswered())
        return std::nullopt;
    return text.value_or(QString());
}

bool ownerAnswers(const QByteArray &display, std::chrono::milliseconds limit)
{
    Conversation owner(display, limit);
    const std::optional<bool> owned = owner.hasOwner();
    return owned && (!*owned || owner.targets().has_value());
}

void read(QObject *context, Done done)
{
    const QPointer<QObject> guard(context);
    auto *clipboard = QGuiApplication::clipboard();
    if (QGuiApplication::platformName() != QLatin1String("xcb") || clipboard->ownsClipboard()) {
        std::shared_ptr<const QMimeData> data = copyOfLocalClipboard();
        QMetaObject::invokeMethod(
            context, [guard, done = std::move(done), data] { if (guard) done(data); }, Qt::QueuedConnection);
        return;
    }
    const QByteArray display = qgetenv("DISPLAY");
    QThreadPool &pool = pooledWorkers();
    pool.start([display, guard, done = std::move(done), &pool] {
        std::shared_ptr<QMimeData> data = readFromX11(display, answerLimit);
        if (data)
            data->moveToThread(pool.thread());
        // Handed to the main thread, where the context's life is known.
        QMetaObject::invokeMethod(
            &pool, [guard, done, data = std::shared_ptr<const QMimeData>(data)] { if (guard) done(data); },
            Qt::QueuedConnection);
    });
}

void readText(QObject *context, QClipboard::Mode mode, TextDone done)
{
    const QPointer<QObject> guard(context);
    auto *clipboard = QGuiApplication::clipboard();
    const bool local = QGuiApplication::platformName() != QLatin1String("xcb")
                       || (mode == QClipboard::Selection ? clipboard->ownsSelection() : clipboard->ownsClipboard());
    if (local) {
        std::optional<QString> text = clipboard->text(mode);
        QMetaObject::invokeMethod(
            context, [guard, done = std::move(done), text] { if (guard) done(text); }, Qt::QueuedConnection);
        return;
    }
    const QByteArray display = qgetenv("DISPLAY");
    QThreadPool &pool = pasteWorkers();
    pool.start([display, mode, guard, done = std::move(done), &pool] {
        std::optional<QString> text = readTextFromX11(display, mode, answerLimit);
        QMetaObject::invokeMethod(
            &pool, [guard, done, text] { if (guard) done(text); }, Qt::QueuedConnection);
    });
}

} // namespace ClipboardReader

namespace {

// XFixes' SelectionNotify, as the server sends it.
struct SelectionNotify {
    uint8_t responseType;
    uint8_t subtype;
    uint16_t sequence;
    uint32_t window;
    uint32_t owner;
    uint32_t selection;
    uint32_t timestamp;
    uint32_t selectionTimestamp;
    uint8_t pad[8];
};
static_assert(sizeof(SelectionNotify) == 32);

} // namespace

ClipboardOwnerWatch::ClipboardOwnerWatch(QObject *parent) : QObject(parent)
{
    xcb_connection_t *c = X11::connection();
    if (!X11::available() || !c)
        return;
    const char name[] = "XFIXES";
    auto *extension = xcb_query_extension_reply(c, xcb_query_extension(c, sizeof name - 1, name), nullptr);
    if (extension && extension->present)
        m_selectionNotify = extension->first_event; // SelectionNotify is XFixes' event 0
    std::free(extension);
    m_clipboard = ClipboardReader::intern(c, "CLIPBOARD");
    if (m_selectionNotify)
        QCoreApplication::instance()->installNativeEventFilter(this);
}

ClipboardOwnerWatch::~ClipboardOwnerWatch()
{
    if (m_selectionNotify && QCoreApplication::instance())
        QCoreApplication::instance()->removeNativeEventFilter(this);
}

bool ClipboardOwnerWatch::nativeEventFilter(const QByteArray &eventType, void *message, qintptr *)
{
    if (eventType != "xcb_generic_event_t")
        return false;
    // Only the server's own news: the copy handed on comes back marked as sent.
    const auto *event = static_cast<const SelectionNotify *>(message);
    if (event->responseType != m_selectionNotify || event->selection != m_clipboard || event->owner == XCB_NONE
        || QGuiApplication::clipboard()->ownsClipboard())
        return false;
    SelectionNotify held = *event;
    const quint64 notice = ++m_latest;
    const QPointer<ClipboardOwnerWatch> guard(this);
    const QByteArray display = qgetenv("DISPLAY");
    QThreadPool &pool = ClipboardReader::pooledWorkers();
    pool.start([display, guard, held, notice, &pool] {
        if (!ClipboardReader::ownerAnswers(display, ClipboardReader::answerLimit))
            return;
        QMetaObject::invokeMethod(
            &pool,
            [guard, held, notice] {
                xcb_connection_t *c = X11::connection();
                if (!guard || notice != guard->m_latest || !c)
                    return; // a newer owner came meanwhile
                xcb_send_event(c, 0, held.window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char *>(&held));
                xcb_flush(c);
            },
            Qt::QueuedConnection);
    });
    return true;
}
