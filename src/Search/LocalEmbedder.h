#pragma once

#include "Search/ModelFiles.h"
#include "Search/WordPieceTokenizer.h"

#include <QObject>
#include <QString>
#include <QThread>

#include <QCoroTask>

#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

// Readiness of an embedder. Two states are equal when they are the same case
// and, for `failed`, carry equal messages.
class EmbedderState {
public:
    enum class Case { failed,
                      notReady,
                      downloading,
                      ready };

    static EmbedderState failed(QString message) { return {Case::failed, std::move(message)}; }
    static EmbedderState notReady() { return {Case::notReady, {}}; }
    static EmbedderState downloading() { return {Case::downloading, {}}; }
    static EmbedderState ready() { return {Case::ready, {}}; }

    Case kind() const { return m_case; }
    bool is(Case c) const { return m_case == c; }
    // The failure's description; empty for the other cases.
    const QString &message() const { return m_message; }
    // "failed(<message>)", "notReady", "downloading", "ready".
    QString toString() const;

    bool operator==(const EmbedderState &other) const = default;

private:
    EmbedderState(Case c, QString message) : m_case(c), m_message(std::move(message)) {}
    Case m_case;
    QString m_message;
};

// A text embedder as its callers see it. Beside the vector size and the
// embedding itself it exposes the readiness, which callers test before
// embedding (and which lets the back-fill be driven by a stand-in in tests).
class Embedder {
public:
    virtual ~Embedder() = default;
    virtual int dimensions() const = 0;
    virtual EmbedderState state() const = 0;
    virtual QCoro::Task<std::vector<float>> embed(QString text) = 0;
};

// Turns text into a 384-value unit vector with the quantised MiniLM model,
// locally. State and progress live on the thread that created it (the main
// thread for the shared instance); the ONNX Runtime session lives on a worker
// thread of its own, so one run happens at a time and the main thread never
// waits for inference.
class LocalEmbedder : public QObject, public Embedder {
    Q_OBJECT
    Q_PROPERTY(double downloadProgress READ downloadProgress NOTIFY downloadProgressChanged)

public:
    using State = EmbedderState;

    static constexpr int vectorDimensions = 384;
    static constexpr int maximumCharacters = 512;
    inline static const char *const outputName = "last_hidden_state";

    // Errors that embed raises itself; the runtime's own errors pass unchanged.
    class EmbedError : public std::runtime_error {
    public:
        enum class Case { notReady,
                          badOutputShape };
        explicit EmbedError(Case c);
        Case kind() const { return m_case; }

    private:
        Case m_case;
    };

    // Fixed sources (tests, benchmarks); without them each load reads the
    // settings and the base folder afresh.
    explicit LocalEmbedder(std::optional<ModelFiles::Sources> sources = std::nullopt, QObject *parent = nullptr);
    ~LocalEmbedder() override;

    // The one instance the application uses, created on first use.
    static LocalEmbedder &shared();

    int dimensions() const override { return vectorDimensions; }
    State state() const override { return m_state; }
    double downloadProgress() const { return m_downloadProgress; }

    // Brings the embedder to ready or failed; never throws. Returns at once
    // while another load runs or once ready.
    QCoro::Task<void> load();
    // 384 values, unit length unless all zero. Throws EmbedError or the runtime's error.
    QCoro::Task<std::vector<float>> embed(QString text) override;

Q_SIGNALS:
    void stateChanged();
    // Emitted on every progress update, also one that repeats the value.
    void downloadProgressChanged();

private:
    struct Worker;

    void setState(State state);
    void setDownloadProgress(double value);

    std::optional<ModelFiles::Sources> m_sources;
    State m_state = State::notReady();
    double m_downloadProgress = 0;
    std::optional<WordPieceTokenizer> m_tokenizer;
    bool m_hasSession = false;

    QThread m_thread;
    std::shared_ptr<Worker> m_worker; // touched only on m_thread
    QObject *m_workerContext = nullptr;
};
