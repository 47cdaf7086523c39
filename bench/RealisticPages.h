#pragma once
// Page texts of the lengths people's libraries hold: the readable text of an
// article is rarely under 2 KB or over 20 KB (the ingest cuts it there), and in
// between its length is spread log-normally around 6 KB. Words follow a
// Zipf-like frequency, so the full-text index sees common and rare terms as it
// would in real pages. Deterministic for a given generator seed.
#include <QRandomGenerator>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <cmath>
#include <vector>

namespace BenchPages {

constexpr int shortest = 2'000;
constexpr int longest = 20'000;

inline const QStringList &vocabulary()
{
    static const QStringList words = QStringLiteral(
                                         // clang-format off
        "the of and to in a is that for it as was with be by on not he this are or his from at which but have an they "
        "you were her she there been one all we their has would when if so no will more about can out up them some "
        "could what into than other people time only new like just then also two after first way well because even "
        "market product growth pricing customer retention writing habit focus attention memory research design "
        "strategy capital interest compound leverage feedback system network platform learning model signal solar "
        "panel battery energy climate policy startup founder revenue churn onboarding funnel hiring culture manager "
        "engineer database index query latency cache kernel compiler language essay reading notes principle claim "
        "question evidence argument history economics inflation savings portfolio risk volatility option contract "
        "negotiation pitch investor board equity valuation runway burn margin moat distribution brand content")
                                          .split(QLatin1Char(' '));
    // clang-format on
    return words;
}

// A word drawn with probability about 1 / rank.
inline const QString &word(QRandomGenerator &random)
{
    static const std::vector<double> cumulative = [] {
        std::vector<double> c;
        double sum = 0;
        for (qsizetype i = 0; i < vocabulary().size(); ++i) {
            sum += 1.0 / double(i + 1);
            c.push_back(sum);
        }
        for (double &x : c)
            x /= sum;
        return c;
    }();
    const double u = random.generateDouble();
    const size_t i = size_t(std::lower_bound(cumulative.begin(), cumulative.end(), u) - cumulative.begin());
    return vocabulary()[qsizetype(std::min(i, cumulative.size() - 1))];
}

// Running text of about `characters` characters, with sentences.
inline QString text(QRandomGenerator &random, int characters)
{
    QString out;
    out.reserve(characters + 16);
    while (out.size() < characters) {
        out += word(random);
        out += random.bounded(14) == 0 ? QStringLiteral(". ") : QStringLiteral(" ");
    }
    out.truncate(characters);
    return out;
}

// A page length: log-normal with median 6,000 characters (σ 0.75), clipped to 2–20 KB.
inline int pageLength(QRandomGenerator &random)
{
    // Box–Muller from two uniform draws.
    const double u1 = std::max(random.generateDouble(), 1e-12);
    const double u2 = random.generateDouble();
    const double normal = std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * M_PI * u2);
    const double length = std::exp(std::log(6000.0) + 0.75 * normal);
    return int(std::clamp(length, double(shortest), double(longest)));
}

inline QString page(QRandomGenerator &random)
{
    return text(random, pageLength(random));
}

// A random vector of length one, shaped like the embedder's output.
inline std::vector<float> unitVector(QRandomGenerator &random, int dimensions = 384)
{
    std::vector<float> v(static_cast<size_t>(dimensions));
    float sum = 0;
    for (float &x : v) {
        x = float(random.generateDouble() * 2 - 1);
        sum += x * x;
    }
    const float length = std::sqrt(sum);
    for (float &x : v)
        x /= length;
    return v;
}

} // namespace BenchPages
