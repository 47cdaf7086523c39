/*
 * Turns text into a unit-length vector by running an ONNX Runtime session on a dedicated thread.
 * The embedder's own thread holds the state, the download progress and the tokenizer, while the
 * runtime's objects sit in a shared worker that is reached through jobs posted to a context object
 * on the other thread. A load fetches the model files, then builds session and tokenizer there and
 * hands both outcomes back to set the state. An embed call tokenizes on the caller's side, sends
 * the encoding across and awaits the pooled result, so it needs a load that ended in ready.
 */
#include "Search/LocalEmbedder.h"

#include "Platform/Text.h"
#include "Platform/WorkerTask.h"

#include <QFile>
#include <QPointer>

#include <onnxruntime_cxx_api.h>

#include <cmath>

namespace {

constexpr int sequenceLength = WordPieceTokenizer::sequenceLength;
constexpr int vectorSize = LocalEmbedder::vectorDimensions;

} // namespace

QString EmbedderState::toString() const
{
    switch (m_case) {
    case Case::failed:
        return QStringLiteral("failed(%1)").arg(m_message);
    case Case::notReady:
        return QStringLiteral("notReady");
    case Case::downloading:
        return QStringLiteral("downloading");
    case Case::ready:
        return QStringLiteral("ready");
    }
    return {};
}

LocalEmbedder::EmbedError::EmbedError(Case c)
    : std::runtime_error(c == Case::notReady ? "Local embedder not ready — model still downloading."
                                             : "Unexpected ORT output tensor shape."),
      m_case(c)
{
}

// The runtime's objects. Created, used and replaced only on the worker thread.
struct LocalEmbedder::Worker {
    // Declared before the session so that it is destroyed after it: members go in reverse order,
    // and a session needs its environment for as long as it lives.
    std::unique_ptr<Ort::Env> env;
    std::unique_ptr<Ort::Session> session;

    // Error and sessionLoaded are independent: when the session builds but the vocabulary cannot
    // be read, both are set and the tokenizer stays empty.
    struct LoadResult {
        QString error; // empty on success
        bool sessionLoaded = false;
        std::optional<WordPieceTokenizer> tokenizer;
    };
    // Carries an exception back as a value, so that embed can rethrow it in the caller's coroutine
    // with its type intact.
    struct RunResult {
        std::vector<float> vector;
        std::exception_ptr error;
    };

    LoadResult load(const ModelFiles::Sources &sources)
    {
        LoadResult result;
        try {
            env = std::make_unique<Ort::Env>(ORT_LOGGING_LEVEL_WARNING, "Quenlo");
        } catch (const std::exception &e) {
            result.error = QString::fromUtf8(e.what());
            return result;
        }
        // Starts as an empty handle because the real options are created inside the try, where a
        // failure becomes an error text, yet must still be in scope for the session below.
        Ort::SessionOptions options{nullptr};
        try {
            options = Ort::SessionOptions();
            options.SetIntraOpNumThreads(2);
        } catch (const std::exception &e) {
            result.error = QString::fromUtf8(e.what());
            return result;
        }
        try {
            const QByteArray path = QFile::encodeName(sources.modelPath);
            session = std::make_unique<Ort::Session>(*env, path.constData(), options);
        } catch (const std::exception &e) {
            // A stored file is never fetched again: one the runtime refuses
            // would fail every launch, so it goes and the next load fetches it anew.
            QFile::remove(sources.modelPath);
            result.error = QString::fromUtf8(e.what());
            return result;
        }
        result.sessionLoaded = true;
        try {
            result.tokenizer.emplace(sources.vocabularyPath);
        } catch (const std::exception &e) {
            result.error = QString::fromUtf8(e.what());
        }
        return result;
    }

    RunResult run(const WordPieceTokenizer::Encoding &encoding)
    {
        RunResult result;
        try {
            result.vector = pooledVector(encoding);
        } catch (...) {
            result.error = std::current_exception();
        }
        return result;
    }

    // Mean of the token rows whose attention mask is set, scaled to length 1. Needs a loaded
    // session and throws on a runtime error or an unexpected output.
    std::vector<float> pooledVector(const WordPieceTokenizer::Encoding &encoding)
    {
        const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
        const std::array<int64_t, 2> shape{1, sequenceLength};
        // The tensor wraps the given array without copying it, so the encoding must outlive the
        // Run call. The const_cast is there only because the API takes a mutable pointer.
        const auto tensor = [&](const std::array<int64_t, sequenceLength> &values) {
            return Ort::Value::CreateTensor<int64_t>(memory, const_cast<int64_t *>(values.data()), values.size(), shape.data(),
                                                     shape.size());
        };
        std::array<Ort::Value, 3> inputs{tensor(encoding.inputIds), tensor(encoding.attentionMask), tensor(encoding.tokenTypeIds)};
        const std::array<const char *, 3> inputNames{"input_ids", "attention_mask", "token_type_ids"};
        const std::array<const char *, 1> outputNames{outputName};

        std::vector<Ort::Value> outputs =
            session->Run(Ort::RunOptions{nullptr}, inputNames.data(), inputs.data(), inputs.size(), outputNames.data(), outputNames.size());
        if (outputs.empty() || !outputs.front().IsTensor())
            throw EmbedError(EmbedError::Case::badOutputShape);
        const Ort::TensorTypeAndShapeInfo info = outputs.front().GetTensorTypeAndShapeInfo();
        // Only the number of values matters, not the declared shape; values of
        // another type would be misread as floats.
        if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT || info.GetElementCount() != size_t(sequenceLength * vectorSize))
            throw EmbedError(EmbedError::Case::badOutputShape);
        // Points into the memory of outputs, which therefore has to stay alive until the pooling
        // is done.
        const float *hidden = outputs.front().GetTensorData<float>();

        std::vector<float> pooled(vectorSize, 0.0f);
        int count = 0;
        for (int i = 0; i < sequenceLength; ++i) {
            if (float(encoding.attentionMask[i]) > 0) {
                // The values lie row after row, 384 for each position: position 2 starts at index
                // 768.
                const float *row = hidden + size_t(i) * vectorSize;
                for (int d = 0; d < vectorSize; ++d)
                    pooled[d] += row[d];
                ++count;
            }
        }
        // With no masked-in position the sum stays all zero, and dividing by the count would turn
        // it into NaN.
        if (count > 0) {
            for (float &value : pooled)
                value /= float(count);
        }
        float sumOfSquares = 0;
        for (const float value : pooled)
            sumOfSquares += value * value;
        const float length = std::sqrt(sumOfSquares);
        // Two values 3 and 4 have length 5 and become 0.6 and 0.8; an all-zero vector is returned
        // as it is, since it has no direction to scale.
        if (length > 0) {
            for (float &value : pooled)
                value /= length;
        }
        return pooled;
    }
};

LocalEmbedder::LocalEmbedder(std::optional<ModelFiles::Sources> sources, QObject *parent)
    : QObject(parent), m_sources(std::move(sources)), m_worker(std::make_shared<Worker>())
{
    m_thread.setObjectName(QStringLiteral("LocalEmbedder"));
    // Has no parent because Qt refuses to move an object that has one to another thread; the
    // destructor deletes it instead.
    m_workerContext = new QObject;
    m_workerContext->moveToThread(&m_thread);
    m_thread.start();
}

LocalEmbedder::~LocalEmbedder()
{
    // Jobs already queued finish first, so no awaiting caller is left with a
    // future that never got its result.
    QMetaObject::invokeMethod(
        m_workerContext, [] {}, Qt::BlockingQueuedConnection);
    m_thread.quit();
    m_thread.wait();
    // Only after wait: with its thread finished, the object can be deleted from here.
    delete m_workerContext;
}

LocalEmbedder &LocalEmbedder::shared()
{
    // Never destroyed: the session's threads must not be torn down during exit.
    static LocalEmbedder *instance = new LocalEmbedder;
    return *instance;
}

void LocalEmbedder::setState(State state)
{
    // An equal state emits nothing, but a second failure with a different message does count as a
    // change.
    if (m_state == state)
        return;
    m_state = std::move(state);
    Q_EMIT stateChanged();
}

void LocalEmbedder::setDownloadProgress(double value)
{
    m_downloadProgress = value;
    Q_EMIT downloadProgressChanged();
}

QCoro::Task<void> LocalEmbedder::load()
{
    // A failed embedder passes this test, so calling load again is the way to retry. The state
    // changes before the first suspension, which makes an overlapping call return here.
    if (m_state.is(State::Case::downloading) || m_state.is(State::Case::ready))
        co_return;
    setState(State::downloading());

    const ModelFiles::Sources sources = m_sources ? *m_sources : ModelFiles::currentSources();
    QPointer<LocalEmbedder> self(this);
    // Named first: g++ 12 mishandles temporaries built inside a co_await expression.
    const ModelFiles::ProgressHandler setProgress = [self](double value) {
        if (self)
            self->setDownloadProgress(value);
    };
    // The embedder may be destroyed while this load is suspended (the download
    // and the session load both take a while): after every resume nothing of it
    // is touched unless it still lives.
    try {
        auto ensuring = ModelFiles::ensureModelFiles(sources, setProgress);
        co_await ensuring;
    } catch (const std::exception &e) {
        if (self)
            self->setState(State::failed(QString::fromUtf8(e.what())));
        co_return;
    }
    if (!self)
        co_return;

    // The job holds its own reference to the worker and its own copy of the sources, so it does
    // not depend on members of the embedder.
    const std::shared_ptr<Worker> worker = m_worker;
    auto loading = runOnWorker(m_workerContext, [worker, sources] { return worker->load(sources); });
    Worker::LoadResult result = co_await loading;
    if (!self)
        co_return;
    // Once true it stays true, because the worker replaces its session only after a new one has
    // been built.
    self->m_hasSession = self->m_hasSession || result.sessionLoaded;
    if (result.tokenizer)
        self->m_tokenizer = std::move(result.tokenizer);
    // An empty error means that both session and tokenizer were built, which is what embed relies
    // on.
    self->setState(result.error.isEmpty() ? State::ready() : State::failed(result.error));
}

QCoro::Task<std::vector<float>> LocalEmbedder::embed(QString text)
{
    // Raised inside the coroutine, so the caller receives it on awaiting the task.
    if (!m_state.is(State::Case::ready) || !m_hasSession || !m_tokenizer)
        throw EmbedError(EmbedError::Case::notReady);
    const WordPieceTokenizer::Encoding encoding = m_tokenizer->encode(Text::graphemePrefix(text, maximumCharacters));

    // From the await below onwards only locals are used, so the embedder may be gone by the time
    // the result arrives.
    const std::shared_ptr<Worker> worker = m_worker;
    auto running = runOnWorker(m_workerContext, [worker, encoding] { return worker->run(encoding); });
    Worker::RunResult result = co_await running;
    if (result.error)
        std::rethrow_exception(result.error);
    // The vector is a member of a local, not a local itself, so without the move it would be
    // copied.
    co_return std::move(result.vector);
}
