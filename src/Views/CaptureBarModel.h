#pragma once

#include "Models/Capture.h"
#include "Models/Store.h"

#include <QImage>
#include <QMimeData>
#include <QObject>
#include <QString>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

// What the capture bar calls out to. Each defaults to the real service; tests
// replace the ones they need to steer (a failing insert, a counted event).
struct CaptureBarHooks {
    std::function<Store::SaveResult(const QString &raw, const std::optional<QString> &sourceURL, Capture::Kind kind)> addCapture;
    std::function<Store::SaveResult(const QString &localImagePath, const std::optional<QString> &filename)> addScreenshot;
    std::function<void(bool hasURL)> captureCreated;
    std::function<bool()> clipboardHasImage;
};

// The capture bar's state and its two roads: a submitted text becomes a
// capture (a link on its first line makes it a link capture), and a pasted
// image becomes a screenshot capture whose text is read in the background.
// The bar's view binds to it; the panel hides when it asks for dismissal.
//
// One model serves every showing of the panel: reset() starts a showing, and
// a dismissal scheduled during an earlier showing never reaches a later one.
class CaptureBarModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool saved READ saved NOTIFY stateChanged)
    Q_PROPERTY(bool duplicate READ duplicate NOTIFY stateChanged)
    Q_PROPERTY(bool failed READ failed NOTIFY stateChanged)
    Q_PROPERTY(QString savedCaption READ savedCaption NOTIFY stateChanged)
    Q_PROPERTY(QString caption READ caption NOTIFY stateChanged)
    Q_PROPERTY(bool captionVisible READ captionVisible NOTIFY stateChanged)
    Q_PROPERTY(QString placeholder READ placeholder NOTIFY placeholderChanged)
    Q_PROPERTY(int generation READ generation NOTIFY generationChanged)

public:
    using Hooks = CaptureBarHooks;
    struct Timing {
        std::chrono::milliseconds savedDismissal{900};
        std::chrono::milliseconds duplicateDismissal{1200};
    };

    explicit CaptureBarModel(QObject *parent = nullptr);
    CaptureBarModel(Hooks hooks, Timing timing, QObject *parent = nullptr);

    static QString placeholderText(bool clipboardHasImage);
    static const QString &duplicateCaption();
    static const QString &failureCaption();

    bool saved() const { return m_saved; }
    bool duplicate() const { return m_duplicate; }
    // The last save could not be stored: the field keeps its text.
    bool failed() const { return m_failed; }
    QString savedCaption() const { return m_savedCaption; }
    // The line under the field: the duplicate note, the failure, else savedCaption.
    QString caption() const;
    bool captionVisible() const { return m_saved || m_failed; }
    QString placeholder() const { return m_placeholder; }
    int generation() const { return m_generation; }

    // A new showing: empty state; with the hook set, the placeholder is chosen
    // again from the clipboard here, else when the owner reports what the
    // clipboard holds (setClipboardHasImage).
    Q_INVOKABLE void reset();
    void setClipboardHasImage(bool hasImage);
    // Return in the field. True when the field is to be emptied (the text was stored).
    Q_INVOKABLE bool submit(const QString &text);
    // The clipboard's image becomes a screenshot capture; returns at once.
    // `clipboard`: a copy of the clipboard already read; without it, Qt's clipboard.
    Q_INVOKABLE void saveImage();
    void saveImage(std::shared_ptr<const QMimeData> clipboard);
    // The same road, awaitable: ends when the screenshot is finished or the road stopped.
    QCoro::Task<void> saveImageRoad(std::shared_ptr<const QMimeData> clipboard = nullptr);
    // Escape in the bar.
    Q_INVOKABLE void dismiss() { emit dismissRequested(); }

signals:
    void stateChanged();
    void placeholderChanged();
    void generationChanged();
    // The owner hides the panel.
    void dismissRequested();
    // Text read from the clipboard for the field, in place of its selection.
    void pasteText(const QString &text);

private:
    void setState(bool saved, bool duplicate, bool failed);
    void dismissAfter(std::chrono::milliseconds delay);
    // Inserts the screenshot's row and confirms it; none when the row could not be stored.
    std::optional<Capture> finishImageSave(const QString &path, const std::optional<QString> &filename, int generation);

    Hooks m_hooks;
    Timing m_timing;
    bool m_saved = false;
    bool m_duplicate = false;
    bool m_failed = false;
    QString m_savedCaption;
    QString m_placeholder;
    int m_generation = 0;
};
