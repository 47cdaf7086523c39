// Page reading runs on the main thread while the ingest waits, so a large page
// must read in well under a second.
#include "Services/HTMLReader.h"

#include <benchmark/benchmark.h>

namespace {

// A page of about `kib` KiB: many meta tags and links, chrome to remove, an article.
QString samplePage(int kib)
{
    QString head = QStringLiteral("<html><head><title>Sample &amp; page</title>");
    for (int i = 0; i < 200; ++i)
        head += QStringLiteral("<meta name=\"n%1\" content=\"value %1\">\n").arg(i);
    head += QStringLiteral("<script>var x = '<p>not text</p>';</script></head><body><nav>menu</nav><article>");
    QString html = head;
    for (int i = 0; html.size() < kib * 1024; ++i)
        html += QStringLiteral("<div class=\"c%1\"><p>Paragraph %1 &mdash; with <a href=\"/x/%1\">a link</a> &#8217;and&#8217; "
                               "<span>&quot;quotes&quot;</span>.</p></div>\n")
                    .arg(i);
    html += QStringLiteral("</article><footer>foot</footer></body></html>");
    return html;
}

void BM_htmlToText(benchmark::State &state)
{
    const QString html = samplePage(int(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(HTMLReader::htmlToText(html));
    state.SetBytesProcessed(state.iterations() * html.size() * qint64(sizeof(QChar)));
}
BENCHMARK(BM_htmlToText)->Arg(100)->Arg(1024)->Arg(5 * 1024)->Unit(benchmark::kMillisecond);

void BM_extractTitleAndThemeColor(benchmark::State &state)
{
    const QString html = samplePage(int(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(HTMLReader::extractTitle(html));
        benchmark::DoNotOptimize(HTMLReader::extractThemeColor(html));
    }
}
BENCHMARK(BM_extractTitleAndThemeColor)->Arg(1024)->Unit(benchmark::kMillisecond);

void BM_decodeNumericEntities(benchmark::State &state)
{
    const QString text = QStringLiteral("&#38;#38;#65; plain &#8212; ").repeated(int(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(HTMLReader::decodeHTMLEntities(text));
}
BENCHMARK(BM_decodeNumericEntities)->Arg(100'000)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
