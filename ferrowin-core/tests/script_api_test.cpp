// ferrowin.probe, ferrowin.log and ferrowin.now as a script sees them.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ferrowin/core/script.hpp"
#include "logging/utc_time.hpp"
#include "support/engine_test_support.hpp"

namespace ferrowin::core {
namespace {

namespace fs = std::filesystem;

// Root of the test corpus, taken from a macro the build must define.
const std::string kCorpus = FERROWIN_CORPUS_DIR;

// Runs `expression` inside on_file and answers its value as text, or the error.
std::string evaluate(std::string_view expression, std::string_view prelude = "") {
    const std::string script = fmt::format(
        "{}\nfunction on_file(file)\n  return {{ {{ op = 'save', dir = tostring({}) }} }}\nend\n", prelude, expression);
    const auto result = run_on_file(script, FileInfo{"/in/a.jpg", "a.jpg", "a", "jpg", 1});
    // A failed run answers the error in the same "{:#}" form the sandbox tests use.
    if (!result) return fmt::format("{:#}", result.error());
    // The first action is expected to be a Save; std::get throws if it is another alternative.
    return std::get<Save>(result->at(0)).dir.value_or("");
}

// One line of text for a probe result, types included.
constexpr std::string_view kDescribe = R"(
function describe(path)
  local m = ferrowin.probe(path)
  if m == nil then return 'nil' end
  assert(math.type(m.width) == 'integer' and math.type(m.height) == 'integer')
  assert(math.type(m.orientation) == 'integer' and type(m.has_exif) == 'boolean')
  assert(math.type(m.date.y) == 'integer' and math.type(m.date.m) == 'integer' and math.type(m.date.d) == 'integer')
  return string.format('%d|%d|%d|%s|%d-%d-%d|%s', m.width, m.height, m.orientation, tostring(m.has_exif),
                       m.date.y, m.date.m, m.date.d, tostring(m.camera))
end
)";

// The path goes into a single-quoted Lua literal, so it must hold no quote or backslash.
std::string describe(const fs::path& path) { return evaluate(fmt::format("describe('{}')", path.string()), kDescribe); }

// A copy of a JPEG without its APP1 segments (EXIF and XMP).
void write_without_app1(const fs::path& source, const fs::path& target) {
    const std::string bytes = test::read_text(source);
    // Keeps the two bytes of the start-of-image marker, which has no length field.
    std::string out = bytes.substr(0, 2);
    std::size_t at = 2;
    // Marker segments up to the start of scan carry a two-byte big-endian length.
    while (at + 4 <= bytes.size() && static_cast<unsigned char>(bytes[at]) == 0xff) {
        const auto marker = static_cast<unsigned char>(bytes[at + 1]);
        if (marker == 0xda) break;
        // The length counts its own two bytes but not the marker, so a segment spans 2 + length
        // bytes: length bytes 0x00 0x10 give 16 and an 18-byte segment.
        const std::size_t length =
            static_cast<unsigned char>(bytes[at + 2]) * 256u + static_cast<unsigned char>(bytes[at + 3]);
        if (marker != 0xe1) out += bytes.substr(at, 2 + length);
        at += 2 + length;
    }
    // The scan header and image data follow unchanged, so width and height remain readable.
    out += bytes.substr(at);
    test::write_text(target, out);
}

void set_mtime(const fs::path& path, std::int64_t seconds) {
    // Access and modification times are both set to whole seconds; a flags value of 0 follows
    // symlinks.
    const struct timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A zone far from UTC, so a local-time slip would change the date.
class ScriptApi : public ::testing::Test {
protected:
    // tzset makes the C library reread TZ at once; without it the zone change may not take effect.
    void SetUp() override {
        ::setenv("TZ", "Pacific/Kiritimati", 1);
        ::tzset();
    }
    // TZ is unset rather than restored to any earlier value.
    void TearDown() override {
        ::unsetenv("TZ");
        ::tzset();
    }
    test::TempDir dir_{"ferrowin-script-api"};
};

TEST_F(ScriptApi, ProbeReadsTheExifOfAPhoto) {
    // Fields are width|height|orientation|has_exif|date|camera; %d prints no zero padding, hence
    // 2015-2-9.
    EXPECT_EQ(describe(kCorpus + "/photos/DSCN0010.jpg"), "640|480|1|true|2008-10-22|NIKON COOLPIX P6000");
    EXPECT_EQ(describe(kCorpus + "/photos/canon_hdr_NO.jpg"),
              "2048|1536|6|true|2015-2-9|Canon Canon PowerShot SX60 HS");
}

TEST_F(ScriptApi, ProbeFallsBackToTheUtcModificationDate) {
    const fs::path copy = dir_.path() / "plain.jpg";
    write_without_app1(kCorpus + "/photos/DSCN0010.jpg", copy);
    set_mtime(copy, 981'243'000);  // 2001-02-03 23:30:00 UTC, already 02-04 in the test's zone
    // With APP1 removed there is no EXIF, so has_exif is false, camera is nil and the date comes
    // from the file time, still read as UTC.
    EXPECT_EQ(describe(copy), "640|480|1|false|2001-2-3|nil");
    set_mtime(copy, -1'000'000);  // 1969: counts as day 0
    EXPECT_EQ(describe(copy), "640|480|1|false|1970-1-1|nil");
}

TEST_F(ScriptApi, ProbeAnswersNilWithoutALogLine) {
    const fs::path text = dir_.path() / "notes.jpg";
    test::write_text(text, "not an image at all\n");
    const fs::path damaged = dir_.path() / "damaged.jpg";
    // The explicit length keeps the bytes after the embedded NULs, which a plain C string would
    // drop.
    test::write_text(damaged, std::string("\xff\xd8\xff\xe0\x00\x10JFIF\x00 truncated", 20));
    // A text file, a truncated JPEG, a missing file and a directory must each give nil, and the
    // captured standard error proves no log line was written.
    for (const fs::path& path : {text, damaged, dir_.path() / "missing.jpg", dir_.path()}) {
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(describe(path), "nil") << path;
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << path;
    }
    // A number is taken as its text, here a file name that does not exist.
    EXPECT_EQ(evaluate("ferrowin.probe(42)"), "nil");
    // Extra arguments are ignored; 1.5 is taken as the file name "1.5".
    EXPECT_EQ(evaluate("ferrowin.probe(1.5, 'extra', {})"), "nil");
}

// A pipe nobody writes to would hold the script, and the worker, for ever.
TEST_F(ScriptApi, ProbeOfAPipeOrADeviceAnswersNilAtOnce) {
    const fs::path fifo = dir_.path() / "pipe.jpg";
    // A FIFO opened for reading blocks until a writer appears, so a probe that opened it would
    // hang this test instead of failing it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const fs::path& path : {fifo, fs::path("/dev/zero"), fs::path("/dev/null")}) {
        EXPECT_EQ(describe(path), "nil") << path;
    }
}

// The system would read the path cut at the NUL: here a real photo.
TEST_F(ScriptApi, ProbeOfAPathWithANulAnswersNil) {
    const fs::path photo = dir_.path() / "photo.jpg";
    fs::copy_file(kCorpus + "/photos/DSCN0010.jpg", photo);
    // In C++ "\\0" becomes the Lua escape \0, a NUL byte inside the path string.
    EXPECT_EQ(evaluate("ferrowin.probe('" + photo.string() + "\\0.png')"), "nil");
    // The same path without the suffix finds the photo, so the nil above comes from the NUL.
    EXPECT_NE(evaluate("ferrowin.probe('" + photo.string() + "')"), "nil");
}

struct ArgumentCase {
    const char* name;
    std::string_view call;
    std::string_view message;
};

class ScriptApiArguments : public ::testing::TestWithParam<ArgumentCase> {};

TEST_P(ScriptApiArguments, RaiseAnArgumentError) {
    const std::string error = evaluate(GetParam().call);
    const std::string expected =
        fmt::format("runtime error: [string \"script.lua\"]:3: {}\nstack traceback:\n", GetParam().message);
    EXPECT_TRUE(error.starts_with(expected)) << error;
}

// Numbers are not in this list, since they are accepted as text. '\\xff' reaches Lua as a single
// byte 0xff, and '\\xc3' is a lead byte with no continuation byte; neither is valid UTF-8.
INSTANTIATE_TEST_SUITE_P(
    ScriptApi, ScriptApiArguments,
    ::testing::Values(
        ArgumentCase{"probe_nothing", "ferrowin.probe()", "bad argument #1 to 'probe' (string expected, got no value)"},
        ArgumentCase{"probe_nil", "ferrowin.probe(nil)", "bad argument #1 to 'probe' (string expected, got nil)"},
        ArgumentCase{"probe_table", "ferrowin.probe({})", "bad argument #1 to 'probe' (string expected, got table)"},
        ArgumentCase{"probe_boolean", "ferrowin.probe(true)",
                     "bad argument #1 to 'probe' (string expected, got boolean)"},
        ArgumentCase{"probe_function", "ferrowin.probe(print)",
                     "bad argument #1 to 'probe' (string expected, got function)"},
        ArgumentCase{"probe_not_utf8", "ferrowin.probe('\\xff.jpg')",
                     "bad argument #1 to 'probe' (不是有效的 UTF-8 文本)"},
        ArgumentCase{"log_nothing", "ferrowin.log()", "bad argument #1 to 'log' (string expected, got no value)"},
        ArgumentCase{"log_table", "ferrowin.log({})", "bad argument #1 to 'log' (string expected, got table)"},
        ArgumentCase{"log_not_utf8", "ferrowin.log('\\xc3')", "bad argument #1 to 'log' (不是有效的 UTF-8 文本)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ScriptApi, ArgumentErrorsCanBeCaught) {
    // pcall answers false plus the message, two values, so the error is catchable rather than
    // fatal.
    EXPECT_EQ(evaluate("select('#', pcall(ferrowin.log, {}))"), "2");
    // The parentheses keep only pcall's first value.
    EXPECT_EQ(evaluate("(pcall(ferrowin.probe))"), "false");
}

// Lines go to standard error while no log file is installed.
std::vector<std::string> log_lines_of(std::string_view script) {
    ::testing::internal::CaptureStderr();
    // Top-level code runs during validation, so capturing standard error around it collects every
    // log line the script writes.
    const auto validated = validate_script(script);
    const std::string captured = ::testing::internal::GetCapturedStderr();
    // EXPECT rather than ASSERT, so the captured lines are still returned when validation fails.
    EXPECT_TRUE(validated.has_value());
    return test::lines_of(captured);
}

TEST_F(ScriptApi, LogWritesOneInfoLinePerCall) {
    // 42 and 1.5 are logged as their text, the second argument is ignored and an empty string
    // still gives a line.
    const auto lines = log_lines_of(
        "ferrowin.log(42) ferrowin.log(1.5) ferrowin.log('中文 text', 'ignored') ferrowin.log('') "
        "function on_file() end");
    ASSERT_EQ(lines.size(), 4u);
    const std::vector<std::string> messages = {"脚本: 42", "脚本: 1.5", "脚本: 中文 text", "脚本: "};
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // "[YYYY-MM-DD hh:mm:ss] [INFO] " is 29 bytes.
        ASSERT_GE(lines[i].size(), 29u);
        // "[YYYY-MM-DD hh:mm:ss]" is 21 bytes, so the level tag fills bytes 21 to 28.
        EXPECT_EQ(lines[i].substr(21, 8), " [INFO] ");
        EXPECT_EQ(lines[i].substr(29), messages[i]);
    }
}

TEST_F(ScriptApi, TopLevelLogRunsAtEveryValidation) {
    const std::string_view script = "ferrowin.log('loaded') function on_file() end";
    EXPECT_EQ(log_lines_of(script).size(), 1u);
    // A second validation logs again, so each one runs the top level anew.
    EXPECT_EQ(log_lines_of(script).size(), 1u);
}

TEST_F(ScriptApi, NowIsTheUtcClock) {
    // The argument to now is ignored; the fields y, m, d, h, mi and s are formatted as zero-padded
    // text.
    const std::string_view format =
        "(function(t) assert(math.type(t.y) == 'integer' and math.type(t.s) == 'integer')"
        " return string.format('%04d-%02d-%02d %02d:%02d:%02d', t.y, t.m, t.d, t.h, t.mi, t.s) end)"
        "(ferrowin.now('ignored'))";
    const std::string before = format_timestamp(utc_now());
    const std::string now = evaluate(format);
    const std::string after = format_timestamp(utc_now());
    // Zero-padded fields of equal width order as text the same way as in time, so the script's
    // clock must fall between the two readings taken around it.
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
    // 19 bytes is the length of "YYYY-MM-DD hh:mm:ss"; a negative or five-digit field would change
    // it.
    EXPECT_EQ(now.size(), 19u) << now;
}

}  // namespace
}  // namespace ferrowin::core
