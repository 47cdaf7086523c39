#pragma once

#include <QObject>

// The application's in-process notifications, as the signals of one object
// that C++ and QML both reach (QML: the singleton `AppEvents` of the module
// Quenlo.Shell). Posted and delivered on the main thread only; nothing carries
// a sender or a payload.
class AppEvents : public QObject {
    Q_OBJECT

public:
    static AppEvents &shared();

    // QML posts through these; C++ may emit the signals directly.
    Q_INVOKABLE void postShowSettings() { emit showSettings(); }
    Q_INVOKABLE void postShowTagSettings() { emit showTagSettings(); }
    Q_INVOKABLE void postStopPlayback() { emit stopPlayback(); }
    Q_INVOKABLE void postOpenAsk() { emit openAsk(); }
    Q_INVOKABLE void postResetToLibrary() { emit resetToLibrary(); }
    Q_INVOKABLE void postEscapePressed() { emit escapePressed(); }
    Q_INVOKABLE void postPasteImage() { emit pasteImage(); }

signals:
    // Opens the settings window.
    void showSettings();
    // The settings screen expands its tags section.
    void showTagSettings();
    void stopPlayback();
    void openAsk();
    // The library screen returns to its library pane.
    void resetToLibrary();
    // Escape reached the library window itself.
    void escapePressed();
    // The capture bar saves the clipboard's image.
    void pasteImage();

private:
    AppEvents() = default;
};
