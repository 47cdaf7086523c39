#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <source_location>

// The application's one diagnostic log. Each message becomes one time-stamped
// line, written at once to standard output and appended, off the caller's
// thread, to $XDG_STATE_HOME/Quenlo/quenlo.log. Never fails, never waits for the disk.
namespace FileLogger {

// `file` is the caller's source file; only its last path component is shown.
void log(const QString &message, const char *file = std::source_location::current().file_name());
// Several messages at once: the same lines as one call each, written in one go.
void log(const QStringList &messages, const char *file = std::source_location::current().file_name());

// A group of lines built on the logger's own thread, for large diagnostic
// dumps that must not cost the caller. Such a group that is still waiting when
// a newer one with the same key arrives is replaced by it: each group describes
// a whole state, so the newer one says all the older one would have.
void logSuperseding(const QString &key, std::function<QStringList()> buildMessages,
                    const char *file = std::source_location::current().file_name());

// "[yyyy-MM-dd HH:mm:ss.SSS] [File.cpp] message\n" for the current local time;
// a message past Console::messageLimit is cut (Console::bounded).
QString formatLine(const QString &message, const char *file);

QString logFilePath();
// Trim limit: past this size the file keeps its later half by bytes, from
// the first line that starts there.
inline constexpr qint64 trimLimit = 2'000'000;

// Blocks until every line submitted so far has reached the file (tests, shutdown).
void flush();

} // namespace FileLogger
