// Median time of one LocalEmbedder::embed call against the bare ONNX Runtime
// session run on the same input, for a MiniLM-L6-shaped model in fp32 and int8.
// The difference is the embedder's own work (tokenising, tensors, pooling,
// the hop to its worker thread); the target is under 10 % of the session run.
// Models come from bench/prepare.sh (bench/generated/).

#include "Platform/Text.h"
#include "Search/LocalEmbedder.h"
// Header-only: the tests' way of waiting for a coroutine, which also rethrows.
#include "../tests/support/AwaitTask.h"

#include <QCoreApplication>
#include <QFile>

#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <optional>

namespace {

constexpr int warmUpRuns = 10;
constexpr int measuredRuns = 100;

const QString sampleText = QStringLiteral(
    "The library keeps every capture as a note, a link or a page of text, and search by meaning "
    "finds an idea again even when the words differ. A quick brown fox jumps over the lazy dog while "
    "the product team writes about marketing, finance and psychology; people could read the page, "
    "then come back later because the title and the principle of each thought are stored locally. "
    "Reading, writing and productivity notes sit beside career and life advice, and one question may "
    "bring back a claim made months ago. This paragraph is longer than five hundred and twelve "
    "characters, so the embedder cuts it before tokenising, exactly as it does for real captures.");

double median(std::vector<double> times)
{
    std::nth_element(times.begin(), times.begin() + qsizetype(times.size() / 2), times.end());
    return times[times.size() / 2];
}

template<typename Fn>
double milliseconds(Fn fn)
{
    const auto start = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The session exactly as the embedder builds it, fed the embedder's input.
class BareSession {
public:
    BareSession(const QString &modelPath, const WordPieceTokenizer::Encoding &encoding)
        // clang-format off
        : m_env(ORT_LOGGING_LEVEL_WARNING, "QuenloBench")
        , m_session(nullptr)
        , m_memory(Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault))
        , m_encoding(encoding)
    // clang-format on
    {
        Ort::SessionOptions options;
        options.SetIntraOpNumThreads(2);
        const QByteArray path = QFile::encodeName(modelPath);
        m_session = Ort::Session(m_env, path.constData(), options);
    }

    void run()
    {
        const std::array<int64_t, 2> shape{1, WordPieceTokenizer::sequenceLength};
        const auto tensor = [&](auto &values) {
            return Ort::Value::CreateTensor<int64_t>(m_memory, values.data(), values.size(), shape.data(), shape.size());
        };
        std::array<Ort::Value, 3> inputs{tensor(m_encoding.inputIds), tensor(m_encoding.attentionMask), tensor(m_encoding.tokenTypeIds)};
        const std::array<const char *, 3> inputNames{"input_ids", "attention_mask", "token_type_ids"};
        const std::array<const char *, 1> outputNames{LocalEmbedder::outputName};
        m_session.Run(Ort::RunOptions{nullptr}, inputNames.data(), inputs.data(), inputs.size(), outputNames.data(), outputNames.size());
    }

private:
    Ort::Env m_env;
    Ort::Session m_session;
    Ort::MemoryInfo m_memory;
    WordPieceTokenizer::Encoding m_encoding;
};

struct Medians {
    double embed = 0;   // LocalEmbedder::embed, end to end
    double session = 0; // the bare session run
    double tokenize = 0;
    double overhead() const { return embed - session; }
};

std::optional<Medians> measure(const char *label, const QString &folder, const QString &modelFile)
{
    ModelFiles::Sources sources;
    sources.vocabularyPath = folder + QStringLiteral("/vocab.txt");
    sources.modelPath = folder + QLatin1Char('/') + modelFile;
    if (!QFile::exists(sources.vocabularyPath) || !QFile::exists(sources.modelPath)) {
        std::printf("%s: %s missing; run bench/prepare.sh first\n", label, qPrintable(sources.modelPath));
        return std::nullopt;
    }

    LocalEmbedder embedder(sources);
    awaitTask(embedder.load());
    if (!embedder.state().is(EmbedderState::Case::ready)) {
        std::printf("%s: embedder not ready: %s\n", label, qPrintable(embedder.state().toString()));
        return std::nullopt;
    }
    const WordPieceTokenizer tokenizer(sources.vocabularyPath);
    const auto encode = [&] { return tokenizer.encode(Text::graphemePrefix(sampleText, LocalEmbedder::maximumCharacters)); };

    BareSession bare(sources.modelPath, encode());
    // Alternating the two keeps them under the same machine load.
    std::vector<double> embedTimes, sessionTimes, tokenizeTimes;
    for (int i = 0; i < warmUpRuns + measuredRuns; ++i) {
        const double e = milliseconds([&] { awaitTask(embedder.embed(sampleText)); });
        const double s = milliseconds([&] { bare.run(); });
        const double t = milliseconds(encode);
        if (i >= warmUpRuns) {
            embedTimes.push_back(e);
            sessionTimes.push_back(s);
            tokenizeTimes.push_back(t);
        }
    }
    const Medians m{median(embedTimes), median(sessionTimes), median(tokenizeTimes)};
    std::printf("%-7s LocalEmbedder.embed median %7.3f ms | bare session run median %7.3f ms | difference %6.3f ms "
                "(%5.1f %% of the run) | tokenising alone %.3f ms\n",
                label, m.embed, m.session, m.overhead(), 100.0 * m.overhead() / m.session, m.tokenize);
    return m;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QString folder = QStringLiteral(QUENLO_SOURCE_DIR "/bench/generated");
    std::printf("MiniLM-L6-shaped model (random weights), 128 positions, %d runs after %d warm-up runs\n", measuredRuns, warmUpRuns);
    const auto fp32 = measure("fp32", folder, QStringLiteral("minilm_fp32.onnx"));
    const auto int8 = measure("int8", folder, QStringLiteral("minilm_int8.onnx"));
    // On a model that does almost nothing the whole embed call is the
    // embedder's own work, free of the large runs' noise on a busy machine.
    const auto trivial = measure("trivial", folder, QStringLiteral("trivial.onnx"));
    if (!fp32 || !int8 || !trivial)
        return 1;
    const double own = trivial->overhead();
    std::printf("embedder's own work %.3f ms: %.1f %% of the fp32 session run, %.1f %% of the int8 run (target < 10 %%: %s)\n", own,
                100.0 * own / fp32->session, 100.0 * own / int8->session,
                own < 0.1 * std::min(fp32->session, int8->session) ? "met" : "NOT met");
    return 0;
}
