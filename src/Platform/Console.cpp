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
} // namespace

void write(const QByteArray &bytes)
{
    std::lock_guard lock(outputMutex());
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

void print(const QString &line)
{
    write(line.toUtf8() + '\n');
}

} // namespace Console
