// OpenEXR: the header is read with OpenEXRCore (cheap, and it lets the size
// be checked before the C++ reader allocates its tables), the pixels with the
// C++ library as 32-bit float RGB or RGBA.
#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfIO.h>
#include <ImfInputFile.h>
#include <openexr.h>

#include <cstring>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

#include "formats/formats.hpp"
#include "formats/image_buffer.hpp"

namespace ferrowin::imaging::formats {
namespace {

// Shared state for the OpenEXRCore callbacks: the reader the bytes come from and the first error
// message the library reports, which is later preferred over the generic text for the result code.
struct CoreSource {
    ByteReader* in;
    std::string first_error;
};

// Seeks to the absolute offset the library asks for and reads at most size bytes into its buffer.
// It returns the count actually read, which may be short, or -1 when either the seek or the read
// fails.
int64_t core_read(exr_const_context_t, void* user, void* buffer, uint64_t size, uint64_t offset,
                  exr_stream_error_func_ptr_t) {
    auto* s = static_cast<CoreSource*>(user);
    if (!s->in->seek(offset)) return -1;
    auto got = s->in->read({static_cast<std::uint8_t*>(buffer), static_cast<std::size_t>(size)});
    return got ? static_cast<int64_t>(*got) : -1;
}

// Gives the library the total stream length, or -1 when the reader cannot tell it.
int64_t core_size(exr_const_context_t, void* user) {
    auto size = static_cast<CoreSource*>(user)->in->size();
    return size ? static_cast<int64_t>(*size) : -1;
}

// Only the first message is kept, because later errors tend to follow from it; a null message
// falls back to the library's text for the code.
void core_error(exr_const_context_t ctxt, exr_result_t code, const char* message) {
    void* user = nullptr;
    if (exr_get_user_data(ctxt, &user) != EXR_ERR_SUCCESS || !user) return;
    auto* s = static_cast<CoreSource*>(user);
    if (s->first_error.empty()) s->first_error = message ? message : exr_get_error_code_as_string(code);
}

struct CoreHeader {
    std::int64_t width = 0;
    std::int64_t height = 0;
    bool has_alpha = false;
};

// Parses only the header of part 0, wiring the reader in through the callbacks above, so that the
// size is known before any pixel memory is requested.
Result<CoreHeader> read_core_header(ByteReader& in) {
    CoreSource source{&in, {}};
    exr_context_initializer_t init = EXR_DEFAULT_CONTEXT_INITIALIZER;
    init.user_data = &source;
    init.read_fn = core_read;
    init.size_fn = core_size;
    init.error_handler_fn = core_error;
    exr_context_t ctxt = nullptr;
    // "image" is only the stream name used in library messages; the bytes come from core_read.
    exr_result_t rc = exr_start_read(&ctxt, "image", &init);
    CoreHeader header;
    if (rc == EXR_ERR_SUCCESS) {
        exr_attr_box2i_t window{};
        rc = exr_get_data_window(ctxt, 0, &window);
        // The data window is inclusive on both ends, so min 0 and max 99 give 100; 64-bit
        // arithmetic keeps max - min + 1 from overflowing for extreme coordinates.
        header.width = std::int64_t{window.max.x} - window.min.x + 1;
        header.height = std::int64_t{window.max.y} - window.min.y + 1;
        const exr_attr_chlist_t* channels = nullptr;
        if (rc == EXR_ERR_SUCCESS) rc = exr_get_channels(ctxt, 0, &channels);
        if (rc == EXR_ERR_SUCCESS && channels)
            for (int i = 0; i < channels->num_channels; ++i)
                if (channels->entries[i].name.str && std::strcmp(channels->entries[i].name.str, "A") == 0)
                    header.has_alpha = true;
    }
    // Called on every path, so the context is released before any of the returns below.
    exr_finish(&ctxt);
    if (rc != EXR_ERR_SUCCESS)
        return fail(source.first_error.empty() ? std::string(exr_get_error_code_as_string(rc)) : source.first_error);
    // Rejects empty or inverted windows and sizes that would not fit the 32-bit ImageHeader
    // fields, before read_header narrows them.
    if (header.width <= 0 || header.height <= 0 || header.width > UINT32_MAX || header.height > UINT32_MAX)
        return fail("the EXR data window is invalid");
    return header;
}

// The C++ reader pulls its bytes through this stream; read() throws on a
// short read, as the library expects.
class ReaderStream final : public Imf::IStream {
public:
    // The size is taken once: the library reads in many small pieces.
    explicit ReaderStream(ByteReader& in) : Imf::IStream("image"), in_(in) {
        if (auto size = in.size()) size_ = *size;
    }

    bool read(char c[], int n) override {
        if (n < 0) throw std::runtime_error("negative read");
        auto got = in_.read({reinterpret_cast<std::uint8_t*>(c), static_cast<std::size_t>(n)});
        if (!got || *got != static_cast<std::size_t>(n)) throw std::runtime_error("unexpected end of file");
        // The return value tells the library whether bytes remain; with an unknown size it is
        // always false.
        return size_ && in_.tell() < *size_;
    }
    std::uint64_t tellg() override { return in_.tell(); }
    void seekg(std::uint64_t position) override {
        if (!in_.seek(position)) throw std::runtime_error("seek failed");
    }

private:
    ByteReader& in_;
    std::optional<std::uint64_t> size_;
};

// Compares the first four bytes against the fixed OpenEXR magic number.
bool has_signature(std::span<const std::uint8_t> head) { return starts_with(head, "\x76\x2F\x31\x01"); }

Result<ImageHeader> read_header(ByteReader& in) {
    auto header = TRY(read_core_header(in));
    return ImageHeader{static_cast<std::uint32_t>(header.width), static_cast<std::uint32_t>(header.height)};
}

Result<DecodedImage> decode(ByteReader& in) {
    auto header = TRY(read_core_header(in));
    // The buffer is sized and limited from the cheap core header, before the C++ library allocates
    // anything.
    auto image = new_image(header.width, header.height, header.has_alpha ? PixelLayout::Rgba32F : PixelLayout::Rgb32F);
    if (!image) return image;
    // read_core_header moved the reader, and the C++ library expects to start at the file's first
    // byte.
    TRY(in.seek(0));
    try {
        ReaderStream stream(in);
        Imf::InputFile file(stream);
        const Imath::Box2i window = file.header().dataWindow();
        if (std::int64_t{window.max.x} - window.min.x + 1 != image->width() ||
            std::int64_t{window.max.y} - window.min.y + 1 != image->height())
            return fail("the EXR data window changed while decoding");
        const Imf::ChannelList& channels = file.header().channels();
        const bool has_rgb = channels.findChannel("R") || channels.findChannel("G") || channels.findChannel("B");
        // A luminance-only file is read into red and copied to green and blue.
        const bool luminance = !has_rgb && channels.findChannel("Y");
        const std::size_t count = channel_count(image->layout());
        const std::size_t x_stride = count * sizeof(float);
        const std::size_t y_stride = image->row_bytes();
        // Each slice starts at base + c, so all channels share one interleaved buffer with a pixel
        // stride of count floats.
        auto* base = reinterpret_cast<float*>(image->pixels().data());
        Imf::FrameBuffer frame;
        const char* names[] = {luminance ? "Y" : "R", "G", "B", "A"};
        for (std::size_t c = 0; c < count; ++c) {
            if (luminance && (c == 1 || c == 2)) continue;
            // Slice::Make takes the address of the window's origin pixel and offsets by the
            // window, so a window that does not start at 0,0 still lands at row 0. Channels absent
            // from the file are filled with 0, or 1 for alpha, making a missing alpha opaque.
            frame.insert(names[c],
                         Imf::Slice::Make(Imf::FLOAT, base + c, window, x_stride, y_stride, 1, 1, c == 3 ? 1.0 : 0.0));
        }
        file.setFrameBuffer(frame);
        file.readPixels(window.min.y, window.max.y);
        // For a luminance file only the first float of each pixel was written by the library. With
        // Rgb32F the stride is 12, so the float at i is copied to i + 4 and i + 8.
        if (luminance) {
            auto pixels = image->pixels();
            for (std::size_t i = 0; i + x_stride <= pixels.size(); i += x_stride) {
                std::memcpy(pixels.data() + i + sizeof(float), pixels.data() + i, sizeof(float));
                std::memcpy(pixels.data() + i + 2 * sizeof(float), pixels.data() + i, sizeof(float));
            }
        }
    } catch (const std::exception& e) {
        // Exceptions from the C++ library, and from ReaderStream, become an ordinary error result
        // here.
        return fail(e.what());
    }
    return image;
}

constexpr std::string_view kExtensions[] = {"exr"};

}  // namespace

extern const ImageFormat kExr{"OpenEXR", has_signature, kExtensions, read_header, decode};

}  // namespace ferrowin::imaging::formats
