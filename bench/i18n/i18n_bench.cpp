// Start-up cost of translation: parsing one embedded catalogue (done at most twice per run: the
// chosen locale and en_US) and a warm lookup with placeholders.
#include <cr/framework/i18n/catalogue.hpp>
#include <cr/i18n/locale.hpp>
#include <cr/i18n/translate.hpp>

#include <benchmark/benchmark.h>

namespace {

void BM_ParsePluginCatalogue(benchmark::State& state) {
    std::string_view text = cr::i18n::EmbeddedCatalogue("en_US");
    for (auto _ : state) {
        auto catalogue = cr::fw::i18n::Catalogue::Parse(text);
        benchmark::DoNotOptimize(catalogue);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParsePluginCatalogue);

void BM_TranslateWarm(benchmark::State& state) {
    cr::i18n::Init("en_US");
    for (auto _ : state) {
        auto text = cr::i18n::T("CRC0153E", {{"Namespace", "team1"}, {"Registry", "us.ocr.example"}});
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_TranslateWarm);

}  // namespace

BENCHMARK_MAIN();
