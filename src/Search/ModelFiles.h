#pragma once

#include "Platform/Settings.h"

#include <QString>
#include <QUrl>

#include <QCoroTask>

#include <functional>
#include <stdexcept>

// The two files the local embedder needs, the model and its WordPiece
// vocabulary, fetched on first use into <base>/models and never refreshed.
namespace ModelFiles {

inline constexpr auto vocabularyFileName = "vocab.txt";
inline constexpr auto modelFileName = "minilm_quantized.onnx";
// Path of the model under the managed backend's base address.
inline constexpr auto backendModelPath = "/models/embed-mini";
// Public defaults, so a new user gets search by meaning without configuring anything.
inline constexpr const char *defaultVocabularyURL = settingEntry(SettingKey::vocabularyURL).defaultValue.data();
inline constexpr auto defaultModelURL =
    "https://huggingface.co/sentence-transformers/all-MiniLM-L6-v2/resolve/main/onnx/model_qint8_avx512.onnx";

// A download or a file step failed. The text is meant for the user.
class ModelFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Where the files come from and where they go.
struct Sources {
    QUrl vocabularyURL;
    QUrl modelURL;
    QString vocabularyPath;
    QString modelPath;
    // A transfer that receives nothing for this long is aborted.
    int idleTimeoutMs = 60000;
};

// Settings quenlo.vocabularyURL, quenlo.modelURL and quenlo.backendURL, the
// model folder under the base folder. quenlo.modelURL wins over the backend's
// address; with neither the public model hub serves the model.
Sources currentSources();
QUrl vocabularyURL();
QUrl modelURL();

using ProgressHandler = std::function<void(double)>;

// Makes sure both files exist, downloading each missing one. Progress: 0 before
// the vocabulary's download, 0.05 after it, 0.05 + 0.95 × f during the model's,
// 1.0 at the end. Throws ModelFileError; a file already present is never fetched.
QCoro::Task<void> ensureModelFiles(Sources sources, ProgressHandler setProgress);

// GET source into a hidden temporary file beside destination; only a complete
// 2xx answer is kept. Returns the temporary file's path. The handler, when set,
// gets bytes received ÷ bytes expected, and only when the size is announced.
QCoro::Task<QString> download(QUrl source, QString destination, ProgressHandler onFraction, int idleTimeoutMs);
QCoro::Task<void> downloadFile(QUrl source, QString destination, int idleTimeoutMs);
QCoro::Task<void> downloadFileWithProgress(QUrl source, QString destination, ProgressHandler onFraction, int idleTimeoutMs);

// Moves a file into place, replacing an existing one. Throws ModelFileError.
void moveReplacingItem(const QString &from, const QString &to);

} // namespace ModelFiles
