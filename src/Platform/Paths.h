#pragma once

#include <QString>

// Where Quenlo keeps its files on Linux, following the XDG base directories.
namespace Paths {

// $XDG_CONFIG_HOME/Quenlo (settings).
QString configDirectory();
// The base folder: the setting quenlo.basePath when it holds a non-empty path,
// else $XDG_DATA_HOME/Quenlo. Holds `data` and, beside it, `models`.
QString baseDirectory();
QString dataDirectory();        // <base>/data: database, screenshots, older JSON files
QString modelsDirectory();      // <base>/models
QString screenshotsDirectory(); // <base>/data/screenshots
// $XDG_STATE_HOME/Quenlo (Qt 6.4 has no state location, so it is resolved here).
QString logDirectory();

// The named XDG variable when it holds an absolute path, else $HOME + fallback.
QString xdgDirectory(const char *variable, const char *homeRelativeFallback);

} // namespace Paths
