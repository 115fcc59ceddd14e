// The EXIF value rules on hand-built blocks, the containers the block is
// found in, and real camera files.
#include <gtest/gtest.h>

#include "exif.hpp"
#include "ferrowin/imaging/probe.hpp"
#include "image_fixtures.hpp"

namespace ferrowin::imaging {
namespace {

using fixtures::ascii;
using fixtures::Bytes;
using fixtures::exif_block;
using fixtures::number;

// One row of the date table: the text handed to parse_exif_date and the date it must give, where
// nullopt means the text is refused.
struct DateCase {
    std::string text;
    std::optional<CaptureDate> date;
};

class ExifDate : public testing::TestWithParam<DateCase> {};

// Only the leading fixed form is judged. The text with fractional seconds and a zone still gives
// 2021-07-04. Text of 18 bytes, a dash, a T, a non-digit in the seconds, blanks or empty text is
// refused. Digits are never range-checked, as 13:99 and 25:61:61 show.
TEST_P(ExifDate, ParsesOnlyTheFixedForm) { EXPECT_EQ(parse_exif_date(GetParam().text), GetParam().date); }

INSTANTIATE_TEST_SUITE_P(
    Texts, ExifDate,
    testing::Values(DateCase{"2021:07:04 10:11:12", CaptureDate{2021, 7, 4}},
                    DateCase{"0000:00:00 00:00:00", CaptureDate{0, 0, 0}},
                    DateCase{"2021:13:99 25:61:61", CaptureDate{2021, 13, 99}},  // no calendar check
                    DateCase{"2021:07:04 10:11:12.345+02:00", CaptureDate{2021, 7, 4}},
                    DateCase{"2021:07:04 10:11:1", std::nullopt},  // 18 bytes
                    DateCase{"                   ", std::nullopt}, DateCase{"    :  :     :  :  ", std::nullopt},
                    DateCase{"2021-07-04 10:11:12", std::nullopt}, DateCase{"2021:07:04T10:11:12", std::nullopt},
                    DateCase{"2021:07:04 10:11:1x", std::nullopt}, DateCase{"", std::nullopt}));

// One hand-built block, the name gtest prints for it, and the four fields it must parse to.
struct BlockCase {
    std::string name;
    Bytes block;
    ExifFields expected;
};

class ExifBlock : public testing::TestWithParam<BlockCase> {};

// Compares field by field, so a failure names the field that differs.
TEST_P(ExifBlock, ReadsTheFieldsByOurRules) {
    const ExifFields fields = parse_exif_block(GetParam().block);
    EXPECT_EQ(fields.has_exif, GetParam().expected.has_exif);
    EXPECT_EQ(fields.orientation, GetParam().expected.orientation);
    EXPECT_EQ(fields.camera, GetParam().expected.camera);
    EXPECT_EQ(fields.date, GetParam().expected.date);
}

using fixtures::kAscii;
using fixtures::kByte;
using fixtures::kDateTime;
using fixtures::kDateTimeOriginal;
using fixtures::kLong;
using fixtures::kMake;
using fixtures::kModel;
using fixtures::kOrientation;
using fixtures::kShort;

// Expected fields of a block that was read, so has_exif is true. The aggregate order is
// orientation, has_exif, camera, date, which makes with(1) what a block holding only unused tags
// gives.
ExifFields with(std::uint16_t orientation, std::optional<std::string> camera = std::nullopt,
                std::optional<CaptureDate> date = std::nullopt) {
    return ExifFields{orientation, true, std::move(camera), date};
}

// The first list given to exif_block is the primary directory and the second holds
// DateTimeOriginal, which is read only from there. A DateTimeOriginal that is present but
// malformed, or of the wrong type, still hides DateTime.
std::vector<BlockCase> block_cases() {
    const auto good = ascii(kDateTimeOriginal, "2021:07:04 10:11:12");
    // Orientation takes byte, short or long and keeps the low 16 bits of a long, so 0x10008 gives
    // 8. It is not range-checked, so 0 and 9 pass. Make and model are trimmed of Unicode spaces
    // and joined with one space. A make that is not UTF-8 or not text is dropped, and a model
    // repeating the make is kept whole. A block with no field, or bytes that are not TIFF, give
    // the plain defaults.
    return {
        {"orientation_short", exif_block({number(kOrientation, kShort, 6)}), with(6)},
        {"orientation_byte", exif_block({number(kOrientation, kByte, 3)}), with(3)},
        {"orientation_long_keeps_low_bits", exif_block({number(kOrientation, kLong, 0x10008)}), with(8)},
        {"orientation_nine_passes", exif_block({number(kOrientation, kShort, 9)}), with(9)},
        {"orientation_zero_passes", exif_block({number(kOrientation, kShort, 0)}), with(0)},
        {"orientation_as_text_is_ignored", exif_block({ascii(kOrientation, "6")}), with(1)},
        {"date_original", exif_block({number(kOrientation, kShort, 1)}, {good}), with(1, {}, CaptureDate{2021, 7, 4})},
        {"date_time_when_no_original", exif_block({ascii(kDateTime, "2019:01:02 03:04:05")}),
         with(1, {}, CaptureDate{2019, 1, 2})},
        {"malformed_original_hides_date_time",
         exif_block({ascii(kDateTime, "2019:01:02 03:04:05")}, {ascii(kDateTimeOriginal, "2021-07-04 10:11:12")}),
         with(1)},
        {"original_of_wrong_type_hides_date_time",
         exif_block({ascii(kDateTime, "2019:01:02 03:04:05")}, {number(kDateTimeOriginal, kShort, 5)}), with(1)},
        {"original_in_primary_directory_is_not_read", exif_block({ascii(kDateTimeOriginal, "2021:07:04 10:11:12")}),
         with(1)},
        {"blank_date", exif_block({}, {ascii(kDateTimeOriginal, "                   ")}), with(1)},
        {"make_and_model_trimmed", exif_block({ascii(kMake, "  Canon \t"), ascii(kModel, " EOS 40D ")}),
         with(1, "Canon EOS 40D")},
        {"make_only", exif_block({ascii(kMake, " NIKON ")}), with(1, "NIKON")},
        {"model_only",
         exif_block({ascii(kModel,
                           "\xE3\x80\x80"
                           "E950\xC2\xA0")}),
         with(1, "E950")},  // U+3000, U+00A0
        {"blank_make_and_model", exif_block({ascii(kMake, "   "), ascii(kModel, "X100")}), with(1, " X100")},
        {"model_repeating_make_is_kept", exif_block({ascii(kMake, "Canon"), ascii(kModel, "Canon EOS")}),
         with(1, "Canon Canon EOS")},
        {"make_not_utf8", exif_block({ascii(kMake, "\xFF\xFE"), ascii(kModel, "X100")}), with(1, "X100")},
        {"make_of_wrong_type", exif_block({number(kMake, kShort, 7), ascii(kModel, "X100")}), with(1, "X100")},
        {"no_field", exif_block({}), ExifFields{}},
        {"not_tiff", fixtures::text("this is not a TIFF structure at all"), ExifFields{}},
        {"directory_beyond_the_end", Bytes{'I', 'I', 42, 0, 0xFF, 0xFF, 0, 0}, ExifFields{}},
        {"empty", Bytes{}, ExifFields{}},
    };
}

// Each instance is named after BlockCase::name, so those names must be unique and valid gtest
// identifiers.
INSTANTIATE_TEST_SUITE_P(Blocks, ExifBlock, testing::ValuesIn(block_cases()),
                         [](const auto& info) { return info.param.name; });

// Parses every prefix of a full block, from zero bytes up to one byte short of the whole, and
// ignores the results. The only demand is that a cut block returns without crashing or throwing.
TEST(ExifBlock, TruncationsNeverFail) {
    const Bytes block = exif_block({ascii(kMake, "Canon"), ascii(kModel, "EOS"), number(kOrientation, kShort, 6)},
                                   {ascii(kDateTimeOriginal, "2021:07:04 10:11:12")});
    for (std::size_t cut = 0; cut < block.size(); ++cut) (void)parse_exif_block(std::span(block).first(cut));
}

// --- containers -------------------------------------------------------------------

const Bytes kFullBlock = exif_block({ascii(kMake, "Canon"), ascii(kModel, "EOS"), number(kOrientation, kShort, 6)},
                                    {ascii(kDateTimeOriginal, "2021:07:04 10:11:12")});
// What kFullBlock must give through any container: orientation 6, make and model joined, and the
// date part of DateTimeOriginal.
const ExifFields kFullFields = with(6, "Canon EOS", CaptureDate{2021, 7, 4});

// Probes a container fixture and repacks its EXIF fields as ExifFields, so they compare like the
// block cases. Every fixture here is 4 by 2, so the size is checked on the way. A failed probe is
// recorded and answered with defaults, so the caller's comparison fails too.
ExifFields probe_fields(const std::filesystem::path& path) {
    auto info = probe_image(path);
    EXPECT_TRUE(info) << fmt::format("{:#}", info.error());
    if (!info) return {};
    EXPECT_EQ(info->width, 4u);
    EXPECT_EQ(info->height, 2u);
    return {info->orientation, info->has_exif, info->camera, info->date};
}

TEST(ExifContainer, Jpeg) {
    fixtures::TempDir dir;
    // The block goes into an APP1 segment of a three-channel JPEG whose 24 pattern bytes are 4 x 2
    // x 3 samples.
    const Bytes app1 = fixtures::app1_exif(kFullBlock);
    fixtures::write_bytes(dir / "a.jpg", fixtures::jpeg_bytes(4, 2, 3, fixtures::pattern(24), &app1));
    EXPECT_EQ(probe_fields(dir / "a.jpg"), kFullFields);
}

TEST(ExifContainer, JpegWithoutExifHasDefaults) {
    fixtures::TempDir dir;
    fixtures::write_bytes(dir / "a.jpg", fixtures::jpeg_bytes(4, 2, 3, fixtures::pattern(24)));
    EXPECT_EQ(probe_fields(dir / "a.jpg"), ExifFields{});
}

// Damage inside the block does not fail the probe of a sound JPEG: the size still reads and the
// EXIF fields fall back to defaults.
TEST(ExifContainer, DamagedBlockInASoundJpegHasDefaults) {
    fixtures::TempDir dir;
    Bytes app1 = fixtures::app1_exif(kFullBlock);
    // Offset 6 skips what app1_exif puts before the TIFF header, and header bytes 4 and 5 begin
    // the first directory's offset.
    app1[6 + 4] = 0xF0;  // IFD0 offset far beyond the block
    app1[6 + 5] = 0xFF;
    fixtures::write_bytes(dir / "a.jpg", fixtures::jpeg_bytes(4, 2, 3, fixtures::pattern(24), &app1));
    EXPECT_EQ(probe_fields(dir / "a.jpg"), ExifFields{});
}

// A block that parses but gives no field counts as no EXIF, so has_exif stays false.
TEST(ExifContainer, JpegBlockWithoutFieldsIsNoExif) {
    fixtures::TempDir dir;
    const Bytes app1 = fixtures::app1_exif(exif_block({}));
    fixtures::write_bytes(dir / "a.jpg", fixtures::jpeg_bytes(4, 2, 3, fixtures::pattern(24), &app1));
    EXPECT_EQ(probe_fields(dir / "a.jpg"), ExifFields{});
}

TEST(ExifContainer, PngExifChunk) {
    fixtures::TempDir dir;
    fixtures::write_bytes(dir / "a.png", fixtures::png_bytes(4, 2, 2, 8, fixtures::pattern(24), &kFullBlock));
    EXPECT_EQ(probe_fields(dir / "a.png"), kFullFields);
}

TEST(ExifContainer, WebpExifChunk) {
    fixtures::TempDir dir;
    fixtures::write_bytes(dir / "a.webp", fixtures::webp_with_exif(4, 2, fixtures::pattern(32), kFullBlock));
    EXPECT_EQ(probe_fields(dir / "a.webp"), kFullFields);
}

// A TIFF file is read as its own block, so the tags written into it give the fields, with the make
// trimmed.
TEST(ExifContainer, TiffIsItsOwnBlock) {
    fixtures::TempDir dir;
    fixtures::TiffTags tags{" Canon ", "EOS", "2020:02:03 04:05:06", 8};
    fixtures::write_tiff(dir / "a.tif", 4, 2, 3, 8, 1, 2, fixtures::pattern(24), tags);
    EXPECT_EQ(probe_fields(dir / "a.tif"), with(8, "Canon EOS", CaptureDate{2020, 2, 3}));
    // Even without any of the tags read, the directory has fields.
    fixtures::write_tiff(dir / "b.tif", 4, 2, 3, 8, 1, 2, fixtures::pattern(24));
    // has_exif is true because the directory holds other fields, and orientation stays at 1.
    EXPECT_EQ(probe_fields(dir / "b.tif"), with(1));
}

// --- real files ---------------------------------------------------------------------

TEST(ExifCorpus, SidewaysCanon) {
    auto info = probe_image(FERROWIN_CORPUS_DIR "/photos/canon_hdr_NO.jpg");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->orientation, 6);
    EXPECT_TRUE(info->has_exif);
    // The model already begins with the make, and the join keeps both.
    EXPECT_EQ(info->camera, "Canon Canon PowerShot SX60 HS");
    EXPECT_EQ(info->date, (CaptureDate{2015, 2, 9}));
    EXPECT_EQ(info->width, 2048u);  // as stored, not swapped
    EXPECT_EQ(info->height, 1536u);
}

// Real files without a standard block must probe with all defaults: no EXIF, orientation 1, no
// camera, no date.
TEST(ExifCorpus, CamerasWithoutAStandardBlock) {
    for (const char* name : {"olympus-d320l.jpg", "sony-powershota5.jpg"}) {
        auto info = probe_image(std::string(FERROWIN_CORPUS_DIR "/cameras/") + name);
        ASSERT_TRUE(info) << name;
        EXPECT_FALSE(info->has_exif) << name;
        EXPECT_EQ(info->orientation, 1) << name;
        EXPECT_FALSE(info->camera) << name;
        EXPECT_FALSE(info->date) << name;
    }
}

// Each file Landscape_n carries orientation n, including 0, which passes unchecked as in the block
// cases.
TEST(ExifCorpus, OrientationSet) {
    for (int n = 0; n <= 8; ++n) {
        auto info = probe_image(fmt::format("{}/orientation/Landscape_{}.jpg", FERROWIN_CORPUS_DIR, n));
        ASSERT_TRUE(info);
        EXPECT_EQ(info->orientation, n);
    }
}

}  // namespace
}  // namespace ferrowin::imaging
