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

// Creates the folder and any missing parents, each new one open to its owner
// only (0700), and takes group and other access from the folder itself when it
// already exists. For the folders holding the library. True when the folder exists.
bool makePrivateDirectory(const QString &path);
// Creates a missing file empty and open to its owner only (0600); an existing
// file is left as it is. True when the file exists.
bool makePrivateFile(const QString &path);

// The named XDG variable when it holds an absolute path, else $HOME + fallback.
QString xdgDirectory(const char *variable, const char *homeRelativeFallback);

} // namespace Paths
