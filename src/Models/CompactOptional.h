/*
 * Two wrappers store presence inside the value's own storage instead of in a separate flag.
 * OptionalText tells presence by the address its QString points at, HeapOptional by whether its
 * pointer is null. Their constructors, assignments and conversions keep that encoding intact, so
 * reads need just has_value() or the checked value(). In OptionalText, moved-in texts go through
 * take() or a temporary, which keeps the private address from reaching a caller's string. In
 * HeapOptional, assign() and emplace() decide between reusing the heap object and replacing it.
 * The two differ after a move: a moved-from OptionalText still has a value, a moved-from
 * HeapOptional does not.
 */
#pragma once

#include <QString>

#include <iosfwd>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

// Optional values for the fields of a capture, of which a large library holds
// a hundred thousand in memory. They read, write and compare like
// std::optional (has_value, *, ->, value, value_or, reset, emplace, == with
// values, other optionals and std::nullopt) and convert to and from it, so
// code written for std::optional works unchanged; they only take less room.

namespace CompactOptionalDetail {
// Keeps std::optional arguments out of the catch-all templates below, so that they reach the
// overloads that test whether the optional is engaged.
template<typename T>
struct IsStdOptional : std::false_type {};
template<typename T>
struct IsStdOptional<std::optional<T>> : std::true_type {};
} // namespace CompactOptionalDetail

// An optional text in the room of one QString (24 bytes instead of 32): an
// absent text is a QString that points at a private mark. No text handed in
// can point there, and the mark is never handed out.
class OptionalText {
public:
    using value_type = QString;

    // Allocates nothing, so a default-constructed or cleared text costs no heap memory.
    OptionalText() noexcept : m_text(absentText()) {}
    OptionalText(std::nullopt_t) noexcept : OptionalText() {}
    // A null or empty QString counts as a present value, because its data pointer is not the mark.
    OptionalText(const QString &text) : m_text(text) {}
    OptionalText(QString &&text) noexcept : m_text(std::move(text)) {}
    // clang-format off
    template <typename U>
        requires(std::is_constructible_v<QString, U &&> && !std::is_same_v<std::remove_cvref_t<U>, QString>
                 && !std::is_same_v<std::remove_cvref_t<U>, OptionalText>
                 && !std::is_same_v<std::remove_cvref_t<U>, std::nullopt_t>
                 && !CompactOptionalDetail::IsStdOptional<std::remove_cvref_t<U>>::value)
    OptionalText(U &&value) : m_text(std::forward<U>(value))
    // clang-format on
    {
    }
    OptionalText(const std::optional<QString> &other) : m_text(other ? *other : absentText()) {}
    OptionalText(std::optional<QString> &&other) noexcept : OptionalText()
    {
        // The temporary matters: assigning straight from *other would swap the mark into the
        // caller's string. Here the mark ends up in the temporary and dies with it.
        if (other)
            m_text = QString(std::move(*other));
    }
    // Copying a QString copies its data pointer, so a copy of an absent text points at the same
    // mark and is absent too.
    OptionalText(const OptionalText &other) = default;
    // A moved-from optional keeps whether it holds a value, as std::optional does.
    OptionalText(OptionalText &&other) noexcept
        : m_text(other.has_value() ? QString(std::move(other.m_text)) : absentText())
    {
    }
    ~OptionalText() = default;

    OptionalText &operator=(const OptionalText &other) = default;
    OptionalText &operator=(OptionalText &&other) noexcept
    {
        if (this == &other)
            return *this;
        // After this the other side holds a moved-from string that does not point at the mark, so
        // it still reports a value.
        if (other.has_value())
            take(std::move(other.m_text));
        else
            reset();
        return *this;
    }
    OptionalText &operator=(std::nullopt_t) noexcept
    {
        reset();
        return *this;
    }
    OptionalText &operator=(const QString &text)
    {
        m_text = text;
        return *this;
    }
    OptionalText &operator=(QString &&text) noexcept
    {
        take(std::move(text));
        return *this;
    }
    // clang-format off
    template <typename U>
        requires(std::is_constructible_v<QString, U &&> && !std::is_same_v<std::remove_cvref_t<U>, QString>
                 && !std::is_same_v<std::remove_cvref_t<U>, OptionalText>
                 && !std::is_same_v<std::remove_cvref_t<U>, std::nullopt_t>
                 && !CompactOptionalDetail::IsStdOptional<std::remove_cvref_t<U>>::value)
    OptionalText &operator=(U &&value)
    // clang-format on
    {
        // The new string is complete before the old one goes, so the argument may refer to the
        // text held now.
        take(QString(std::forward<U>(value)));
        return *this;
    }
    OptionalText &operator=(const std::optional<QString> &other)
    {
        if (other)
            m_text = *other;
        else
            reset();
        return *this;
    }
    OptionalText &operator=(std::optional<QString> &&other) noexcept
    {
        if (other)
            take(std::move(*other));
        else
            reset();
        return *this;
    }

    // Presence is tested first so that the mark string never leaves as if it were an ordinary
    // text.
    operator std::optional<QString>() const & { return has_value() ? std::optional<QString>(m_text) : std::nullopt; }
    operator std::optional<QString>() &&
    {
        if (!has_value())
            return std::nullopt;
        return std::optional<QString>(QString(std::move(m_text)));
    }

    // Compares addresses, not contents. OptionalText(QString()) has a value of length 0, while
    // OptionalText() has none, although both texts have length 0.
    bool has_value() const noexcept { return m_text.constData() != absentMark(); }
    explicit operator bool() const noexcept { return has_value(); }

    // Unchecked, as in std::optional: the caller must know that a value is present. On an absent
    // optional this would refer to the mark string itself, and a copy of it stored in another
    // OptionalText would read as absent.
    QString &operator*() &noexcept { return m_text; }
    const QString &operator*() const &noexcept { return m_text; }
    QString &&operator*() &&noexcept { return std::move(m_text); }
    QString *operator->() noexcept { return &m_text; }
    const QString *operator->() const noexcept { return &m_text; }

    QString &value() &
    {
        check();
        return m_text;
    }
    const QString &value() const &
    {
        check();
        return m_text;
    }
    QString &&value() &&
    {
        check();
        return std::move(m_text);
    }
    template<typename U>
    QString value_or(U &&fallback) const &
    {
        // The fallback is converted to QString just when the text is absent.
        return has_value() ? m_text : QString(std::forward<U>(fallback));
    }
    template<typename U>
    QString value_or(U &&fallback) &&
    {
        // Moves the text out, but this optional still reports a value afterwards, now a moved-from
        // string.
        return has_value() ? QString(std::move(m_text)) : QString(std::forward<U>(fallback));
    }

    // The assignment swaps the old text into the temporary, which releases it at the end of the
    // statement.
    void reset() noexcept { m_text = absentText(); }
    template<typename... Args>
    QString &emplace(Args &&...args)
    {
        // The arguments are turned into a string before the old text is dropped, so they may refer
        // to it.
        take(QString(std::forward<Args>(args)...));
        return m_text;
    }
    // The mark travels with the string, so presence is exchanged together with the text.
    void swap(OptionalText &other) noexcept { m_text.swap(other.m_text); }

    friend bool operator==(const OptionalText &a, const OptionalText &b)
    {
        // Presence has to be compared before contents: the mark string has length 0 and would
        // otherwise equal an empty text. Absent against empty gives false here, absent against
        // absent gives true below.
        if (a.has_value() != b.has_value())
            return false;
        return !a.has_value() || a.m_text == b.m_text;
    }
    friend bool operator==(const OptionalText &a, std::nullopt_t) noexcept { return !a.has_value(); }
    friend bool operator==(const OptionalText &a, const std::optional<QString> &b)
    {
        if (a.has_value() != b.has_value())
            return false;
        // *b is reached just when both sides hold a value, so an empty std::optional is not
        // dereferenced.
        return !a.has_value() || a.m_text == *b;
    }
    // An absent text equals no string, not even an empty one.
    friend bool operator==(const OptionalText &a, const QString &value) { return a.has_value() && a.m_text == value; }
    friend bool operator==(const OptionalText &a, QLatin1StringView value)
    {
        return a.has_value() && a.m_text == value;
    }

    friend void PrintTo(const OptionalText &text, std::ostream *out);

private:
    // Since presence is decided by address, there must be a single such array in the program;
    // inline gives all translation units the same one.
    static inline const char16_t s_absent[1] = {0};
    static const QChar *absentMark() noexcept { return reinterpret_cast<const QChar *>(s_absent); }
    // fromRawData keeps the given pointer without copying or allocating. A string built from a
    // copied character would have another address and count as present.
    static QString absentText() noexcept { return QString::fromRawData(absentMark(), 0); }
    // Moves the text in without letting the mark out: QString's move
    // assignment swaps, which would hand the mark to the moved-from string.
    void take(QString &&text) noexcept
    {
        // Example: with this absent and text holding "ab", taken gets "ab" and text becomes a null
        // string. The swap then gives "ab" to m_text and the mark to taken, which is destroyed on
        // return.
        QString taken(std::move(text));
        m_text.swap(taken);
    }
    void check() const
    {
        if (!has_value())
            throw std::bad_optional_access();
    }

    // Points at the mark when absent and anywhere else when present; its length says nothing about
    // presence.
    QString m_text;
};
// Fails the build if a member is added: even a single bool would grow the object from 24 to 32
// bytes through alignment.
static_assert(sizeof(OptionalText) == sizeof(QString));

// An optional value kept on the heap: one pointer (8 bytes) where
// std::optional would hold the whole value in place. For fields that are
// usually absent, or large when present.
template<typename T>
class HeapOptional {
public:
    using value_type = T;

    HeapOptional() noexcept = default;
    HeapOptional(std::nullopt_t) noexcept {}
    // Storing a value allocates, so this can throw and is not noexcept, unlike the empty
    // constructors.
    HeapOptional(const T &value) : m_value(std::make_unique<T>(value)) {}
    HeapOptional(T &&value) : m_value(std::make_unique<T>(std::move(value))) {}
    HeapOptional(const std::optional<T> &other) : m_value(other ? std::make_unique<T>(*other) : nullptr) {}
    // The source optional stays engaged and keeps a moved-from value.
    HeapOptional(std::optional<T> &&other) : m_value(other ? std::make_unique<T>(std::move(*other)) : nullptr) {}
    // A deep copy: each optional owns its own object, so changing one does not show in the other.
    HeapOptional(const HeapOptional &other) : m_value(other.m_value ? std::make_unique<T>(*other.m_value) : nullptr) {}
    // A move takes the other's value over without copying or allocating, so
    // that growing a vector of captures never copies their vectors; the
    // moved-from optional is left empty.
    HeapOptional(HeapOptional &&other) noexcept = default;
    ~HeapOptional() = default;

    HeapOptional &operator=(const HeapOptional &other)
    {
        if (this != &other)
            assign(other.m_value.get());
        return *this;
    }
    // The old value is destroyed and the pointer taken over, so references to the moved value stay
    // valid under the new owner.
    HeapOptional &operator=(HeapOptional &&other) noexcept = default;
    HeapOptional &operator=(std::nullopt_t) noexcept
    {
        reset();
        return *this;
    }
    HeapOptional &operator=(const T &value)
    {
        // Reuses the heap object when there is one, whereas the rvalue assignment below allocates
        // a new object through emplace().
        assign(&value);
        return *this;
    }
    HeapOptional &operator=(T &&value)
    {
        emplace(std::move(value));
        return *this;
    }
    HeapOptional &operator=(const std::optional<T> &other)
    {
        assign(other ? &*other : nullptr);
        return *this;
    }
    HeapOptional &operator=(std::optional<T> &&other)
    {
        if (other)
            emplace(std::move(*other));
        else
            reset();
        return *this;
    }

    operator std::optional<T>() const & { return m_value ? std::optional<T>(*m_value) : std::nullopt; }
    // Moves the value out but keeps the heap object, so this optional still reports a value,
    // unlike after a move into another HeapOptional.
    operator std::optional<T>() && { return m_value ? std::optional<T>(std::move(*m_value)) : std::nullopt; }

    bool has_value() const noexcept { return m_value != nullptr; }
    explicit operator bool() const noexcept { return has_value(); }

    // Unchecked: on an absent optional this dereferences a null pointer, so test has_value() first
    // or use value().
    T &operator*() &noexcept { return *m_value; }
    // A const unique_ptr still gives write access to its object; returning const T & here makes a
    // const optional protect its value.
    const T &operator*() const &noexcept { return *m_value; }
    T &&operator*() &&noexcept { return std::move(*m_value); }
    T *operator->() noexcept { return m_value.get(); }
    const T *operator->() const noexcept { return m_value.get(); }

    T &value() &
    {
        check();
        return *m_value;
    }
    const T &value() const &
    {
        check();
        return *m_value;
    }
    T &&value() &&
    {
        check();
        return std::move(*m_value);
    }
    template<typename U>
    T value_or(U &&fallback) const &
    {
        return m_value ? *m_value : T(std::forward<U>(fallback));
    }
    template<typename U>
    T value_or(U &&fallback) &&
    {
        return m_value ? T(std::move(*m_value)) : T(std::forward<U>(fallback));
    }

    void reset() noexcept { m_value.reset(); }
    template<typename... Args>
    T &emplace(Args &&...args)
    {
        // Built before the old value goes, so arguments may refer to it.
        auto fresh = std::make_unique<T>(std::forward<Args>(args)...);
        // If building the new value throws, this line is not reached and the old value remains.
        // Once it runs, references to the old value dangle.
        m_value = std::move(fresh);
        return *m_value;
    }
    void swap(HeapOptional &other) noexcept { m_value.swap(other.m_value); }

    friend bool operator==(const HeapOptional &a, const HeapOptional &b)
    {
        // Compares the values, not the pointers, so two separately allocated equal values are
        // equal.
        if (a.has_value() != b.has_value())
            return false;
        return !a.has_value() || *a.m_value == *b.m_value;
    }
    friend bool operator==(const HeapOptional &a, std::nullopt_t) noexcept { return !a.has_value(); }
    friend bool operator==(const HeapOptional &a, const std::optional<T> &b)
    {
        if (a.has_value() != b.has_value())
            return false;
        return !a.has_value() || *a.m_value == *b;
    }
    // clang-format off
    template <typename U>
        requires(!std::is_same_v<std::remove_cvref_t<U>, HeapOptional>
                 && !std::is_same_v<std::remove_cvref_t<U>, std::nullopt_t>
                 && !CompactOptionalDetail::IsStdOptional<std::remove_cvref_t<U>>::value
                 && requires(const T &t, const U &u) { bool(t == u); })
    friend bool operator==(const HeapOptional &a, const U &value)
    // clang-format on
    {
        // Presence is tested before the pointer is followed; an absent optional equals no value.
        return a.has_value() && *a.m_value == value;
    }

private:
    // Copies *value in, or clears when value is null; the caller keeps ownership of it. When a
    // value is already held, T's own copy assignment overwrites it in place, which saves an
    // allocation and keeps references to it valid.
    void assign(const T *value)
    {
        if (!value)
            reset();
        else if (m_value)
            *m_value = *value;
        else
            m_value = std::make_unique<T>(*value);
    }
    void check() const
    {
        if (!m_value)
            throw std::bad_optional_access();
    }

    // Null means absent; otherwise this is the sole owner of the value.
    std::unique_ptr<T> m_value;
};
