// The script's own cost per file: a fresh runtime, the default script's
// on_file and the validation of its answer, next to probe_image alone on the
// same photo (which the script calls once) and a WebP conversion, the work a
// file costs anyway.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include <fmt/format.h>

#include "ferrowin/core/builtin_texts.hpp"
#include "ferrowin/core/script.hpp"
#include "ferrowin/imaging/decode.hpp"
#include "ferrowin/imaging/encode.hpp"
#include "ferrowin/imaging/probe.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ferrowin;

// 1024 x 768 with a capture date: the default script converts and saves it.
const fs::path kPhoto = fs::path(FERROWIN_CORPUS_DIR) / "cameras" / "fujifilm-dx10.jpg";

// Seconds per iteration of each benchmark's last run.
std::map<std::string, double>& timings() {
    static std::map<std::string, double> table;
    return table;
}

template <class Body>
void timed(benchmark::State& state, const char* name, Body body) {
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) body(state);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    if (state.iterations() > 0) timings()[name] = elapsed.count() / double(state.iterations());
}

void BM_ScriptCall(benchmark::State& state) {
    const core::FileInfo file{kPhoto.string(), kPhoto.filename().string(), kPhoto.stem().string(), "jpg",
                              fs::file_size(kPhoto)};
    timed(state, "script", [&](benchmark::State& s) {
        auto operations = core::run_on_file(core::default_script_text(), file);
        if (!operations || operations->size() != 2) s.SkipWithError("the default script did not convert and save");
        benchmark::DoNotOptimize(operations);
    });
}

void BM_ProbeAlone(benchmark::State& state) {
    timed(state, "probe", [&](benchmark::State& s) {
        auto info = imaging::probe_image(kPhoto);
        if (!info) s.SkipWithError("probe failed");
        benchmark::DoNotOptimize(info);
    });
}

void BM_ValidateDefaultScript(benchmark::State& state) {
    timed(state, "validate", [&](benchmark::State& s) {
        auto valid = core::validate_script(core::default_script_text());
        if (!valid) s.SkipWithError("the default script did not validate");
        benchmark::DoNotOptimize(valid);
    });
}

void BM_WebpConversion(benchmark::State& state) {
    timed(state, "webp", [&](benchmark::State& s) {
        auto image = imaging::decode_image(kPhoto, 1);
        if (!image) return s.SkipWithError("decode failed");
        auto encoded = imaging::encode_image(*image, imaging::OutputFormat::Webp, 80, std::nullopt);
        if (!encoded) return s.SkipWithError("encode failed");
        benchmark::DoNotOptimize(encoded);
    });
}

BENCHMARK(BM_ScriptCall)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProbeAlone)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ValidateDefaultScript)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WebpConversion)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    const auto& t = timings();
    if (!t.contains("script") || !t.contains("probe") || !t.contains("webp")) return 0;
    const auto info = imaging::probe_image(kPhoto);
    const double megapixels = info ? double(info->width) * info->height / 1e6 : 1.0;
    const double overhead = t.at("script") - t.at("probe");
    const double webp_per_megapixel = t.at("webp") / megapixels;
    fmt::print("\n{} ({:.2f} MP)\n", kPhoto.filename().string(), megapixels);
    fmt::print("script call (runtime + on_file + probe + validation): {:8.1f} us\n", t.at("script") * 1e6);
    fmt::print("probe_image alone:                                    {:8.1f} us\n", t.at("probe") * 1e6);
    fmt::print("script overhead per file (difference):                {:8.1f} us  (target < 1000 us)\n",
               overhead * 1e6);
    fmt::print("WebP q80 conversion, decode + encode:                 {:8.1f} ms  ({:.1f} ms per MP)\n",
               t.at("webp") * 1e3, webp_per_megapixel * 1e3);
    fmt::print("overhead / conversion of 1 MP:                        {:8.2f} %   (target < 5 %)\n",
               100.0 * overhead / webp_per_megapixel);
    return 0;
}
