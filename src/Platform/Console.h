#pragma once

#include <QString>

// Diagnostic lines on standard output, one whole line per call even when
// several threads print at once.
namespace Console {
void print(const QString &line);
// Writes the bytes as they are (no line break added).
void write(const QByteArray &bytes);
} // namespace Console
