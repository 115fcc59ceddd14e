// JPEG through libjpeg-turbo: gray stays gray, colour becomes RGB, CMYK is
// converted here because the library cannot turn it into RGB itself.
#include <csetjmp>
#include <cstdio>
// clang-format off
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include <algorithm>
#include <array>
#include <memory>

#include "formats/formats.hpp"
#include "formats/image_buffer.hpp"

namespace ferrowin::imaging::formats {
namespace {

constexpr std::size_t kSourceBufferSize = 8192;

// Everything libjpeg touches lives here, so that a longjmp out of the
// library never skips a destructor: the functions that call setjmp hold
// nothing but plain data.
struct Session {
    jpeg_decompress_struct cinfo{};
    jpeg_error_mgr err{};
    jpeg_source_mgr src{};
    std::jmp_buf on_error{};
    char message[JMSG_LENGTH_MAX] = {};
    ByteReader* in = nullptr;
    bool read_failed = false;
    bool hit_end = false;  // the data ran out and a fake end marker was inserted
    bool reading_rows = false;
    JDIMENSION end_row = 0;  // the first row being decoded when the data ran out
    std::array<JOCTET, kSourceBufferSize> buffer{};
    bool created = false;

    ~Session() {
        if (created) jpeg_destroy_decompress(&cinfo);
    }
};

Session& session_of(j_common_ptr cinfo) { return *static_cast<Session*>(cinfo->client_data); }

[[noreturn]] void on_error_exit(j_common_ptr cinfo) {
    Session& s = session_of(cinfo);
    cinfo->err->format_message(cinfo, s.message);
    std::longjmp(s.on_error, 1);
}

// Warnings (extraneous bytes, bad Huffman codes) do not stop decoding and
// must not reach the console.
void on_message(j_common_ptr, int) {}
void on_output_message(j_common_ptr) {}

void init_source(j_decompress_ptr) {}

boolean fill_input_buffer(j_decompress_ptr cinfo) {
    Session& s = session_of(reinterpret_cast<j_common_ptr>(cinfo));
    auto got = s.in->read(s.buffer);
    if (!got) {
        s.read_failed = true;
        ERREXIT(cinfo, JERR_FILE_READ);
    }
    if (*got == 0) {
        // The usual libjpeg remedy: end the stream with a fake EOI so that
        // the decoder stops cleanly; the caller decides what a short file means.
        if (!s.hit_end) s.end_row = cinfo->output_scanline;
        s.hit_end = true;
        s.buffer[0] = 0xFF;
        s.buffer[1] = JPEG_EOI;
        *got = 2;
    }
    s.src.next_input_byte = s.buffer.data();
    s.src.bytes_in_buffer = *got;
    return TRUE;
}

void skip_input_data(j_decompress_ptr cinfo, long count) {
    Session& s = session_of(reinterpret_cast<j_common_ptr>(cinfo));
    if (count <= 0) return;
    auto n = static_cast<std::size_t>(count);
    if (n <= s.src.bytes_in_buffer) {
        s.src.next_input_byte += n;
        s.src.bytes_in_buffer -= n;
        return;
    }
    n -= s.src.bytes_in_buffer;
    s.src.bytes_in_buffer = 0;
    if (!s.in->skip(n)) {
        s.read_failed = true;
        ERREXIT(cinfo, JERR_FILE_READ);
    }
}

void term_source(j_decompress_ptr) {}

// Sets up the decompressor and reads the header; false on a library error.
bool start(Session& s, ByteReader& in) {
    s.in = &in;
    s.cinfo.err = jpeg_std_error(&s.err);
    s.err.error_exit = on_error_exit;
    s.err.emit_message = on_message;
    s.err.output_message = on_output_message;
    s.cinfo.client_data = &s;
    if (setjmp(s.on_error)) return false;
    jpeg_create_decompress(&s.cinfo);
    s.created = true;
    s.src.init_source = init_source;
    s.src.fill_input_buffer = fill_input_buffer;
    s.src.skip_input_data = skip_input_data;
    s.src.resync_to_restart = jpeg_resync_to_restart;
    s.src.term_source = term_source;
    s.cinfo.src = &s.src;
    jpeg_read_header(&s.cinfo, TRUE);
    return true;
}

Error session_error(const Session& s) {
    return Error(s.read_failed ? "reading the file failed" : s.message[0] ? s.message : "JPEG decoding failed");
}

bool is_cmyk(const Session& s) { return s.cinfo.jpeg_color_space == JCS_CMYK || s.cinfo.jpeg_color_space == JCS_YCCK; }

void cmyk_row_to_rgb(const JSAMPLE* cmyk, std::uint8_t* rgb, std::uint32_t width, bool inverted) {
    for (std::uint32_t x = 0; x < width; ++x, cmyk += 4, rgb += 3) {
        unsigned c = cmyk[0], m = cmyk[1], y = cmyk[2], k = cmyk[3];
        if (!inverted) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
        rgb[0] = static_cast<std::uint8_t>((c * k + 127) / 255);
        rgb[1] = static_cast<std::uint8_t>((m * k + 127) / 255);
        rgb[2] = static_cast<std::uint8_t>((y * k + 127) / 255);
    }
}

// A stream without its end marker is common and harmless when only the last
// row of blocks was still being decoded; data that ends before that, or
// before the rows start (a progressive file is read whole first), is cut.
bool truncated(const Session& s) {
    if (!s.hit_end) return false;
    if (!s.reading_rows) return true;
    const JDIMENSION block_rows = static_cast<JDIMENSION>(s.cinfo.max_v_samp_factor) * DCTSIZE;
    return s.end_row + block_rows < s.cinfo.output_height;
}

// Decodes every row into `image` (sized from the header); false on a library
// error or on data that ended before the last row.
bool decode_rows(Session& s, DecodedImage& image, JSAMPLE* cmyk_row) {
    if (setjmp(s.on_error)) return false;
    jpeg_start_decompress(&s.cinfo);
    if (s.cinfo.output_width != image.width() || s.cinfo.output_height != image.height() ||
        s.cinfo.output_components != static_cast<int>(channel_count(image.layout())) + (cmyk_row ? 1 : 0)) {
        std::snprintf(s.message, sizeof s.message, "unexpected JPEG output size");
        return false;
    }
    s.reading_rows = true;
    const bool inverted = s.cinfo.saw_Adobe_marker;
    constexpr JDIMENSION kBatch = 16;
    JSAMPROW rows[kBatch];
    while (s.cinfo.output_scanline < s.cinfo.output_height) {
        const JDIMENSION first = s.cinfo.output_scanline;
        if (cmyk_row) {
            rows[0] = cmyk_row;
            if (jpeg_read_scanlines(&s.cinfo, rows, 1) == 1)
                cmyk_row_to_rgb(cmyk_row, image.row(first), image.width(), inverted);
        } else {
            const JDIMENSION count = std::min(kBatch, s.cinfo.output_height - first);
            for (JDIMENSION i = 0; i < count; ++i) rows[i] = image.row(first + i);
            jpeg_read_scanlines(&s.cinfo, rows, count);
        }
        if (truncated(s)) break;
    }
    if (truncated(s)) {
        std::snprintf(s.message, sizeof s.message, "the JPEG data ends before the last row");
        return false;
    }
    jpeg_finish_decompress(&s.cinfo);
    return true;
}

bool has_signature(std::span<const std::uint8_t> head) { return starts_with(head, "\xFF\xD8\xFF"); }

Result<ImageHeader> read_header(ByteReader& in) {
    auto s = std::make_unique<Session>();
    if (!start(*s, in)) return fail(session_error(*s));
    return ImageHeader{s->cinfo.image_width, s->cinfo.image_height};
}

Result<DecodedImage> decode(ByteReader& in) {
    auto s = std::make_unique<Session>();
    if (!start(*s, in)) return fail(session_error(*s));
    const bool cmyk = is_cmyk(*s);
    const bool gray = s->cinfo.jpeg_color_space == JCS_GRAYSCALE;
    s->cinfo.out_color_space = cmyk ? JCS_CMYK : gray ? JCS_GRAYSCALE : JCS_RGB;
    auto image = new_image(s->cinfo.image_width, s->cinfo.image_height, gray ? PixelLayout::Gray8 : PixelLayout::Rgb8);
    if (!image) return image;
    std::unique_ptr<JSAMPLE[]> cmyk_row;
    if (cmyk) cmyk_row = std::make_unique_for_overwrite<JSAMPLE[]>(std::size_t{image->width()} * 4);
    if (!decode_rows(*s, *image, cmyk_row.get())) return fail(session_error(*s));
    return image;
}

constexpr std::string_view kExtensions[] = {"jpg", "jpeg", "jpe", "jif", "jfif"};

}  // namespace

extern const ImageFormat kJpeg{"JPEG", has_signature, kExtensions, read_header, decode};

}  // namespace ferrowin::imaging::formats
