// Probe + decode + orient + encode of the corpus photos, against cwebp and
// avifenc on the same files in the same run.
//
// Our path runs in-process; the tools are whole processes, so their start-up
// is measured too (`cwebp -version`, `avifenc --version`) and the ratios are
// printed both raw and with that start-up taken off the tool's time.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <jpeglib.h>  // after <cstdio>: it needs FILE

#include "../ferrowin-imaging/src/encode_avif.hpp"
#include "ferrowin/imaging/decode.hpp"
#include "ferrowin/imaging/encode.hpp"
#include "ferrowin/imaging/probe.hpp"

// Passed to posix_spawnp in run_tool, so each tool starts with this process's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace ferrowin::imaging;

// Shared by our path, the tool arguments, the memory child and the equality check; the "WebP q80"
// and "AVIF q70" labels in report_ratios are literals and do not follow these values.
constexpr std::uint8_t kWebpQuality = 80;
constexpr std::uint8_t kAvifQuality = 70;

// One corpus file as probed at start-up: the name labels benchmarks and report rows, and the size
// and orientation drive the per-megapixel counters and the upright grouping.
struct Photo {
    fs::path path;
    std::string name;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint16_t orientation = 1;
    double megapixels() const { return double(width) * height / 1e6; }
    // Treats orientation 1, and any value outside 2..8, as needing no turn; measure_memory uses
    // the same 2..8 range to decide whether a transformed copy exists.
    bool upright() const { return orientation < 2 || orientation > 8; }
};

fs::path scratch_dir() {
    // Built once per process and keyed by pid, so concurrent runs do not share output files;
    // create_directories is repeated on each call but does nothing once the folder exists.
    static const fs::path dir = fs::temp_directory_path() / fmt::format("imaging_bench-{}", getpid());
    fs::create_directories(dir);
    return dir;
}

// Runs a tool to completion with its output discarded; its exit status.
int run_tool(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    // The const_cast only fits the spawn signature; the strings in args outlive the child's start,
    // so the pointers stay valid.
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Both output streams go to /dev/null so console writes stay out of the measured time and out
    // of the benchmark output.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // The p variant looks the tool up on PATH, so args.front() can be a bare name such as "cwebp".
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) < 0) return -1;
    // A failed spawn, a failed wait and death by a signal all map to -1, so callers only need to
    // check for 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A tool's whole output, for reading the memory child's report.
std::string run_capture(const std::string& command) {
    std::string out;
    // popen runs the command through a shell; if it cannot start, the result is an empty string,
    // which report_memory's parse then reports as a failed measurement.
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[512];
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
        pclose(pipe);
    }
    return out;
}

std::vector<std::string> cwebp_args(const Photo& photo, const fs::path& out) {
    // cwebp gets only the quality and the paths; both benchmark iterations and the equality check
    // overwrite the file at out.
    return {"cwebp", "-quiet", "-q", std::to_string(kWebpQuality), photo.path.string(), "-o", out.string()};
}

// The same encoder, speed, chroma, quantizers and thread count as ours; no
// metadata, since we copy none either.
std::vector<std::string> avifenc_args(const Photo& photo, const fs::path& out) {
    // The colour quantizer is passed as both --min and --max, and the alpha quantizer likewise, so
    // avifenc uses a single fixed value per plane instead of a range.
    const std::string colour = std::to_string(aom_quantizer(quality_to_quantizer(kAvifQuality)));
    const std::string alpha = std::to_string(aom_quantizer(kAvifAlphaQuantizer));
    return {"avifenc",
            "-c",
            "aom",
            "-s",
            std::to_string(kAvifSpeed),
            "-y",
            "444",
            "--min",
            colour,
            "--max",
            colour,
            "--minalpha",
            alpha,
            "--maxalpha",
            alpha,
            "-j",
            "all",
            "--ignore-exif",
            "--ignore-xmp",
            "--ignore-icc",
            photo.path.string(),
            out.string()};
}

// Probes first to get the orientation, decodes with it applied, then encodes; the first failing
// step's error is passed on unchanged.
ferrowin::Result<EncodedImage> our_path(const Photo& photo, OutputFormat format, std::uint8_t quality) {
    auto info = probe_image(photo.path);
    if (!info) return std::unexpected(info.error());
    auto image = decode_image(photo.path, info->orientation);
    if (!image) return std::unexpected(image.error());
    return encode_image(*image, format, quality, std::nullopt);
}

void per_megapixel(benchmark::State& state, const Photo& photo) {
    state.counters["MP"] = photo.megapixels();
    // An iteration-invariant rate is multiplied by the iteration count and divided by elapsed
    // time, e.g. 12 MP at 0.2 s per image gives 60 MP/s.
    state.counters["MP/s"] = benchmark::Counter(photo.megapixels(), benchmark::Counter::kIsIterationInvariantRate);
}

void bench_ours(benchmark::State& state, const Photo& photo, OutputFormat format, std::uint8_t quality) {
    for (auto _ : state) {
        auto encoded = our_path(photo, format, quality);
        if (!encoded) {
            // Skipping and returning stops the loop at the first failure; the error row is still
            // shown by RecordingReporter.
            state.SkipWithError(fmt::format("{:#}", encoded.error()).c_str());
            return;
        }
        // Keeps the compiler from dropping the encode as unused work.
        benchmark::DoNotOptimize(encoded->bytes.data());
    }
    per_megapixel(state, photo);
}

// photo is null for the start-up benchmarks, which have no image to count megapixels against.
void bench_tool(benchmark::State& state, const Photo* photo, std::vector<std::string> args) {
    for (auto _ : state) {
        if (run_tool(args) != 0) {
            state.SkipWithError(("failed: " + args.front()).c_str());
            return;
        }
    }
    if (photo != nullptr) per_megapixel(state, *photo);
}

// Keeps, by name, the fastest repetition's mean wall time, and shows only
// that row: the machine may be shared, and the best of a few repetitions is
// the figure least disturbed by other work, for our path and the tools alike.
class RecordingReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> seconds;

    void ReportRuns(const std::vector<Run>& runs) override {
        std::vector<Run> shown;
        for (const Run& run : runs) {
            // Only real iteration runs that did not fail feed the table; aggregates and skipped
            // runs are left out.
            if (run.run_type == Run::RT_Iteration && !run.error_occurred && run.iterations > 0) {
                const double mean = run.real_accumulated_time / double(run.iterations);
                auto [it, added] = seconds.try_emplace(run.run_name.function_name, mean);
                // With three repetitions the smallest of the three means wins, e.g. 110, 104 and
                // 118 ms keep 104 ms.
                if (!added) it->second = std::min(it->second, mean);
            }
            // Per-repetition rows and the mean, median and stddev aggregates are hidden; errors
            // and single-run benchmarks are still shown.
            if (run.error_occurred || run.repetitions <= 1 || run.aggregate_name == "min") shown.push_back(run);
        }
        if (!shown.empty()) ConsoleReporter::ReportRuns(shown);
    }
};

std::vector<Photo> load_photos() {
    std::vector<Photo> photos;
    const fs::path folder = fs::path(FERROWIN_CORPUS_DIR) / "photos";
    std::error_code ec;
    // With the error_code form, a missing folder gives an empty list instead of an exception, and
    // then nothing but the start-up benchmarks is registered.
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        if (!entry.is_regular_file()) continue;
        auto info = probe_image(entry.path());
        if (!info) {
            fmt::print(stderr, "skipping {}: {:#}\n", entry.path().filename().string(), info.error());
            continue;
        }
        photos.push_back(
            {entry.path(), entry.path().filename().string(), info->width, info->height, info->orientation});
    }
    // Sorting by name fixes the order of registration, of the ratio table, and which upright photo
    // report_equality picks.
    std::sort(photos.begin(), photos.end(), [](const Photo& a, const Photo& b) { return a.name < b.name; });
    return photos;
}

// ---- peak memory ----------------------------------------------------------

long status_kib(const char* field) {
    // Each field line reads like "VmRSS:   51234 kB"; stol skips the spaces after the colon and
    // stops at the unit, and -1 means the field was not found.
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::size_t length = std::strlen(field);
    while (std::getline(status, line))
        if (line.compare(0, length, field) == 0) return std::stol(line.substr(length + 1));
    return -1;
}

// Runs in a fresh process: the peak resident size reached by one decode and
// encode above the size before it, next to the buffers that make it up.
int measure_memory(const fs::path& path, OutputFormat format) {
    {
        std::ofstream clear("/proc/self/clear_refs");
        clear << "5";  // restarts the peak at the current resident size
    }
    // Taken after the peak reset, so peak minus before counts only the growth caused by the work
    // below.
    const long before = status_kib("VmRSS:");
    auto info = probe_image(path);
    if (!info) return 1;
    auto image = decode_image(path, info->orientation);
    if (!image) return 1;
    // Chosen from the same constants as the benchmarks so that the memory figure matches the timed
    // path.
    const std::size_t quality = format == OutputFormat::Webp ? kWebpQuality : kAvifQuality;
    auto encoded = encode_image(*image, format, static_cast<std::uint8_t>(quality), std::nullopt);
    if (!encoded) return 1;
    const long peak = status_kib("VmHWM:");
    // Same 2..8 range as Photo::upright; only a turned image is reported as having a transformed
    // copy the size of the decoded buffer.
    const bool turned = info->orientation >= 2 && info->orientation <= 8;
    // Prints four space-separated numbers: peak growth in bytes, decoded bytes, copy bytes and
    // encoded bytes. report_memory reads them in exactly this order.
    fmt::print("{} {} {} {}\n", (peak - before) * 1024L, image->byte_size(), turned ? image->byte_size() : 0,
               encoded->bytes.size());
    return 0;
}

void report_memory(const std::vector<Photo>& photos) {
    // Measures only the photo with the most megapixels, where buffer costs dominate; an empty list
    // prints nothing.
    const auto largest = std::max_element(
        photos.begin(), photos.end(), [](const Photo& a, const Photo& b) { return a.megapixels() < b.megapixels(); });
    if (largest == photos.end()) return;
    fmt::print("\nPeak memory of one probe + decode + orient + encode of {} ({}x{}, orientation {}):\n", largest->name,
               largest->width, largest->height, largest->orientation);
    // popen runs a shell, whose /proc/self/exe is the shell: resolve ours first.
    std::error_code ec;
    // On failure self is empty and the child command fails, which shows up as "measurement
    // failed".
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    auto mib = [](double bytes) { return bytes / (1024.0 * 1024.0); };
    // Each format runs in its own child process, so the peak of one encoder cannot carry over into
    // the next measurement.
    for (OutputFormat format : {OutputFormat::Webp, OutputFormat::Avif}) {
        const std::string out = run_capture(
            fmt::format("'{}' --measure-memory '{}' {}", self.string(), largest->path.string(), format_name(format)));
        std::istringstream fields(out);
        double peak = 0, decoded = 0, copy = 0, encoded = 0;
        // A missing or short reply from the child, such as an early return 1 with no output, fails
        // this parse.
        if (!(fields >> peak >> decoded >> copy >> encoded)) {
            fmt::print("  {}: measurement failed\n", format_name(format));
            continue;
        }
        // The expected buffers; the rest is overhead. For example, 4000x3000 RGB decoded is
        // 36,000,000 bytes, about 34.3 MiB; if upright, the copy adds 0.
        const double budget = decoded + copy + encoded;
        // Overhead is divided by width times height to give bytes per pixel, e.g. 12 MiB beyond
        // budget over 12 MP is about 1.05.
        fmt::print(
            "  {}: peak +{:.1f} MiB; decoded {:.1f} MiB + transformed copy {:.1f} MiB + encoded {:.2f} MiB = "
            "{:.1f} MiB; beyond those: {:.1f} MiB ({:.2f} bytes per pixel)\n",
            format_name(format), mib(peak), mib(decoded), mib(copy), mib(encoded), mib(budget), mib(peak - budget),
            (peak - budget) / (double(largest->width) * largest->height));
    }
}

// ---- byte equality with cwebp ---------------------------------------------

std::vector<std::uint8_t> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The JPEG as cwebp reads it: RGB output, fancy upsampling, the library's default DCT.
std::optional<DecodedImage> decode_like_cwebp(const fs::path& path) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return std::nullopt;
    // The error manager must be attached before jpeg_create_decompress; these are the library's
    // standard defaults.
    jpeg_decompress_struct info{};
    jpeg_error_mgr errors{};
    info.err = jpeg_std_error(&errors);
    jpeg_create_decompress(&info);
    jpeg_stdio_src(&info, file);
    jpeg_read_header(&info, TRUE);
    // Set after reading the header and before starting decompression, which is when libjpeg reads
    // these choices.
    info.out_color_space = JCS_RGB;
    info.do_fancy_upsampling = TRUE;
    jpeg_start_decompress(&info);
    // Sized from output_width/height, which are only valid after jpeg_start_decompress.
    DecodedImage image(info.output_width, info.output_height, PixelLayout::Rgb8);
    // Reads one scanline at a time straight into the image's own row storage; orientation is not
    // applied here.
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = image.row(info.output_scanline);
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    std::fclose(file);
    return image;
}

void report_equality(const std::vector<Photo>& photos) {
    // The first upright photo in name order, so no orientation transform enters our bytes.
    const auto upright = std::find_if(photos.begin(), photos.end(), [](const Photo& p) { return p.upright(); });
    if (upright == photos.end()) return;
    fmt::print("\nWebP bytes against `cwebp -q {}` for the upright {}:\n", kWebpQuality, upright->name);
    const fs::path theirs_path = scratch_dir() / "equal.webp";
    if (run_tool(cwebp_args(*upright, theirs_path)) != 0) {
        fmt::print("  cwebp failed\n");
        return;
    }
    const std::vector<std::uint8_t> theirs = read_file(theirs_path);
    auto ours = our_path(*upright, OutputFormat::Webp, kWebpQuality);
    if (!ours) {
        fmt::print("  our path failed: {:#}\n", ours.error());
        return;
    }
    if (ours->bytes == theirs) {
        fmt::print("  identical ({} bytes)\n", theirs.size());
        return;
    }
    fmt::print("  DIFFERENT: ours {} bytes, cwebp {} bytes\n", ours->bytes.size(), theirs.size());
    // Tell the encoder apart from the decoder: encode cwebp's own reading of the file.
    auto cwebp_pixels = decode_like_cwebp(upright->path);
    auto our_pixels = decode_image(upright->path, upright->orientation);
    if (!cwebp_pixels || !our_pixels) return;
    // Re-encodes cwebp's own pixels with our encoder: a match means the two decoders differ, a
    // mismatch means the encoders do.
    auto re_encoded = encode_image(*cwebp_pixels, OutputFormat::Webp, kWebpQuality, std::nullopt);
    fmt::print("  our encoder on cwebp's decoding: {}\n", re_encoded && re_encoded->bytes == theirs
                                                              ? "identical, so the difference is in decoding"
                                                              : "still different, so the encoder differs");
    // The sample-by-sample comparison needs identical layout and size; otherwise indices would not
    // line up.
    if (our_pixels->layout() != PixelLayout::Rgb8 || our_pixels->byte_size() != cwebp_pixels->byte_size()) {
        fmt::print("  our decoding has another layout or size\n");
        return;
    }
    std::size_t differing = 0;
    int largest = 0;
    for (std::size_t i = 0; i < cwebp_pixels->byte_size(); ++i) {
        const int delta = std::abs(int(our_pixels->pixels()[i]) - int(cwebp_pixels->pixels()[i]));
        // Counts differing bytes (single channel samples), not pixels, and tracks the largest
        // absolute difference.
        differing += delta != 0;
        largest = std::max(largest, delta);
    }
    fmt::print("  decoded samples differing from cwebp's reading: {} of {} (largest difference {})\n", differing,
               cwebp_pixels->byte_size(), largest);
}

// ---- ratios -----------------------------------------------------------------

void report_ratios(const std::vector<Photo>& photos, const std::map<std::string, double>& seconds) {
    auto find = [&](const std::string& name) -> std::optional<double> {
        auto it = seconds.find(name);
        return it == seconds.end() ? std::nullopt : std::optional(it->second);
    };
    // A missing start-up row counts as 0 ms, so the corrected column then equals the raw one.
    const double cwebp_start = find("startup/cwebp").value_or(0);
    const double avifenc_start = find("startup/avifenc").value_or(0);
    fmt::print("\nTool start-up: cwebp {:.2f} ms, avifenc {:.2f} ms\n", cwebp_start * 1e3, avifenc_start * 1e3);

    struct Format {
        const char* label;
        const char* ours;
        const char* tool;
        double start;
    };
    // The ours and tool fields are name prefixes; the photo name is appended to rebuild the keys
    // that RecordingReporter stored.
    for (const Format& format : {Format{"WebP q80", "webp/ours/", "webp/cwebp/", cwebp_start},
                                 Format{"AVIF q70", "avif/ours/", "avif/avifenc/", avifenc_start}}) {
        fmt::print("\n{}: ours / theirs (wall time per image)\n", format.label);
        fmt::print("  {:<22} {:>5} {:>4} {:>10} {:>10} {:>9} {:>8} {:>10}\n", "photo", "MP", "ori", "ours ms",
                   "theirs ms", "ms/MP", "raw", "corrected");
        double ours_upright = 0, theirs_upright = 0, theirs_upright_corrected = 0;
        for (const Photo& photo : photos) {
            auto ours = find(format.ours + photo.name);
            auto theirs = find(format.tool + photo.name);
            // Photos whose runs failed have no entry and are left out of both the rows and the
            // sums.
            if (!ours || !theirs) continue;
            // Start-up is taken off the tool's time, floored at 1e-9 s so the ratio cannot divide
            // by zero or go negative; e.g. ours 120 ms, theirs 110 ms, start 10 ms gives raw 1.091
            // and corrected 1.200.
            const double corrected = std::max(*theirs - format.start, 1e-9);
            fmt::print("  {:<22} {:>5.2f} {:>4} {:>10.2f} {:>10.2f} {:>9.2f} {:>8.3f} {:>10.3f}\n", photo.name,
                       photo.megapixels(), photo.orientation, *ours * 1e3, *theirs * 1e3,
                       *ours * 1e3 / photo.megapixels(), *ours / *theirs, *ours / corrected);
            // Only upright photos enter the summed ratio, so orientation work on our side does not
            // weigh on it.
            if (photo.upright()) {
                ours_upright += *ours;
                theirs_upright += *theirs;
                theirs_upright_corrected += corrected;
            }
        }
        // The sums are ratioed as totals, so larger photos weigh more than in an average of
        // per-photo ratios.
        if (theirs_upright > 0)
            fmt::print("  upright photos, summed: raw {:.3f}, start-up corrected {:.3f} (target at most 1.10)\n",
                       ours_upright / theirs_upright, ours_upright / theirs_upright_corrected);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // The child mode used by report_memory: any third argument other than "webp" selects AVIF.
    if (argc == 4 && std::string_view(argv[1]) == "--measure-memory")
        return measure_memory(argv[2], std::string_view(argv[3]) == "webp" ? OutputFormat::Webp : OutputFormat::Avif);

    const std::vector<Photo> photos = load_photos();
    const fs::path scratch = scratch_dir();
    // Wall time throughout: the tools are other processes and aom runs threads of its own.
    auto add = [](const std::string& name, auto&&... args) {
        // Every benchmark runs three repetitions and gets a "min" statistic; RecordingReporter
        // shows only that row.
        benchmark::RegisterBenchmark(name.c_str(), args...)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond)
            ->Repetitions(3)
            ->ComputeStatistics("min",
                                [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
    };
    // Start-up cost is the tool doing nothing but printing its version; report_ratios subtracts
    // it.
    add("startup/cwebp", bench_tool, nullptr, std::vector<std::string>{"cwebp", "-version"});
    add("startup/avifenc", bench_tool, nullptr, std::vector<std::string>{"avifenc", "--version"});
    for (const Photo& photo : photos) {
        add("webp/ours/" + photo.name, bench_ours, photo, OutputFormat::Webp, kWebpQuality);
        // The tool arguments are built once at registration, so each iteration repeats the same
        // command line.
        add("webp/cwebp/" + photo.name, bench_tool, &photo, cwebp_args(photo, scratch / "out.webp"));
        add("avif/ours/" + photo.name, bench_ours, photo, OutputFormat::Avif, kAvifQuality);
        add("avif/avifenc/" + photo.name, bench_tool, &photo, avifenc_args(photo, scratch / "out.avif"));
    }

    // Registration happens before Initialize, so command-line filters still apply to the names
    // above.
    benchmark::Initialize(&argc, argv);
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    // Runs after the benchmarks so that the reporter's table is complete; photos without timed
    // rows are simply not shown.
    report_ratios(photos, reporter.seconds);
    report_memory(photos);
    report_equality(photos);
    std::error_code ec;
    // Errors are ignored so cleanup cannot change the exit status.
    fs::remove_all(scratch, ec);
    return 0;
}
