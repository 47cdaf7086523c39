#include "Platform/Console.h"

#include <QByteArray>

#include <cstdio>
#include <mutex>

namespace Console {
namespace {
// Never destroyed: threads may still print while the process exits.
std::mutex &outputMutex()
{
    static auto *m = new std::mutex;
    return *m;
}

// The UTF-8 length of the character that starts at `at`, and how many code
// units it takes. A lone surrogate is written as U+FFFD, three bytes.
std::pair<qsizetype, qsizetype> utf8Length(QStringView text, qsizetype at)
{
    const char16_t unit = text[at].unicode();
    if (unit < 0x80)
        return {1, 1};
    if (unit < 0x800)
        return {2, 1};
    if (QChar::isHighSurrogate(unit) && at + 1 < text.size() && QChar::isLowSurrogate(text[at + 1].unicode()))
        return {4, 2};
    return {3, 1};
}
} // namespace

QString bounded(const QString &message)
{
    // A code unit is at most three bytes: a short message needs no count.
    if (message.size() * 3 <= messageLimit)
        return message;
    qsizetype bytes = 0;
    qsizetype at = 0;
    qsizetype cut = -1;
    while (at < message.size()) {
        const auto [length, units] = utf8Length(message, at);
        if (cut < 0 && bytes + length > messageLimit)
            cut = at;
        bytes += length;
        at += units;
    }
    if (cut < 0)
        return message;
    return message.left(cut) + QStringLiteral("… [cut from %1 bytes]").arg(bytes);
}

void write(const QByteArray &bytes)
{
    std::lock_guard lock(outputMutex());
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

void print(const QString &line)
{
    write(bounded(line).toUtf8() + '\n');
}

} // namespace Console
