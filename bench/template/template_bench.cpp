// Executing an image-list --format template over 100,000 rows.
#include <cr/lib/gotemplate/template.hpp>
#include <cr/lib/gotemplate/testdata/image_list_records.hpp>
#include <cr/lib/jsonenc/record.hpp>
#include <cr/lib/text/buffered_line_writer.hpp>

#include <benchmark/benchmark.h>

#include <sstream>

namespace bench {

using fixture::ImageListItem;

constexpr int k_rows = 100000;
constexpr const char* k_format = "{{.Repository}}:{{.Tag}} {{.SecurityStatus.Status}}";

std::vector<ImageListItem> make_rows() {
    std::vector<ImageListItem> rows;
    rows.reserve(k_rows);
    for (int i = 0; i < k_rows; ++i) {
        rows.push_back({"registry.example/namespace-" + std::to_string(i % 50) + "/repository-" + std::to_string(i),
                        "v" + std::to_string(i % 7), "0123456789ab", 1700000000 + i, 1000 + i, "namespace",
                        {i % 3 == 0 ? "No Issues" : std::to_string(i % 9) + " Issues", i % 9, 0}});
    }
    return rows;
}

// The whole --format path per row: record -> value, execute, flush one line.
void BM_FormatRows(benchmark::State& state) {
    auto rows = make_rows();
    cr::lib::tmpl::Template t("ImageListTemplate");
    if (!t.Parse(k_format)) {
        state.SkipWithError("parse failed");
        return;
    }
    for (auto _ : state) {
        std::ostringstream sink;
        cr::lib::BufferedLineWriter writer(sink, "\n");
        std::string out;
        for (const auto& row : rows) {
            out.clear();
            if (!t.Execute(out, cr::lib::json::ToValue(row))) {
                state.SkipWithError("execute failed");
                return;
            }
            writer.Write(out);
            writer.Flush();
        }
        benchmark::DoNotOptimize(sink.tellp());
    }
    state.counters["substitutions/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * k_rows * 3, benchmark::Counter::kIsRate);
    state.counters["rows/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * k_rows,
                                                  benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FormatRows)->Unit(benchmark::kMillisecond);

// Execution alone, over values converted beforehand.
void BM_ExecuteOnly(benchmark::State& state) {
    auto rows = make_rows();
    std::vector<cr::lib::gofmt::Value> values;
    values.reserve(rows.size());
    for (const auto& r : rows) {
        values.push_back(cr::lib::json::ToValue(r));
    }
    cr::lib::tmpl::Template t("ImageListTemplate");
    if (!t.Parse(k_format)) {
        state.SkipWithError("parse failed");
        return;
    }
    std::string out;
    for (auto _ : state) {
        out.clear();
        for (const auto& v : values) {
            if (!t.Execute(out, v)) {
                state.SkipWithError("execute failed");
                return;
            }
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["substitutions/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * k_rows * 3, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ExecuteOnly)->Unit(benchmark::kMillisecond);

}  // namespace bench

BENCHMARK_MAIN();
