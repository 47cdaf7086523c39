#pragma once

#include <QString>

// Diagnostic lines on standard output, one whole line per call even when
// several threads print at once.
namespace Console {

// The most a diagnostic message carries, in bytes of UTF-8. Messages quote
// what pages and posts hand in (titles, links), which can run to megabytes;
// no message worth reading is this long, and one such line in the log would
// outweigh thousands of others.
inline constexpr qsizetype messageLimit = 16 * 1024;
// The message itself when it fits; else its front, cut at a character and
// followed by "… [cut from N bytes]", N being the whole message's UTF-8 length.
QString bounded(const QString &message);

// Prints the line, bounded, and a line break.
void print(const QString &line);
// Writes the bytes as they are (no line break added).
void write(const QByteArray &bytes);
} // namespace Console
