// stb_image itself is compiled into Debian's libstb; only its header is used here.
#include "formats/stb_source.hpp"

#include <stb/stb_image.h>

#include <cstring>
#include <memory>

#include "formats/image_buffer.hpp"

namespace ferrowin::imaging::formats {
namespace {

struct Source {
    ByteReader* in;
    bool failed = false;
};

int read_cb(void* user, char* data, int size) {
    auto* s = static_cast<Source*>(user);
    if (size <= 0) return 0;
    auto got = s->in->read({reinterpret_cast<std::uint8_t*>(data), static_cast<std::size_t>(size)});
    if (!got) {
        s->failed = true;
        return 0;
    }
    return static_cast<int>(*got);
}

void skip_cb(void* user, int n) {
    auto* s = static_cast<Source*>(user);
    const std::uint64_t here = s->in->tell();
    if (n < 0 && static_cast<std::uint64_t>(-static_cast<long long>(n)) > here) {
        (void)s->in->seek(0);
        return;
    }
    (void)s->in->seek(here + static_cast<std::uint64_t>(static_cast<long long>(n)));
}

int eof_cb(void* user) {
    auto* s = static_cast<Source*>(user);
    if (s->failed) return 1;
    auto size = s->in->size();
    return !size || s->in->tell() >= *size;
}

constexpr stbi_io_callbacks kCallbacks = {read_cb, skip_cb, eof_cb};

Error stb_error() {
    const char* reason = stbi_failure_reason();
    return Error(reason ? reason : "decoding failed");
}

struct StbFree {
    void operator()(void* p) const { stbi_image_free(p); }
};

PixelLayout layout_for(int channels) {
    switch (channels) {
        case 1: return PixelLayout::Gray8;
        case 2: return PixelLayout::GrayAlpha8;
        case 3: return PixelLayout::Rgb8;
        default: return PixelLayout::Rgba8;
    }
}

struct Info {
    int width = 0;
    int height = 0;
    int channels = 0;
};

Result<Info> read_info(ByteReader& in) {
    Source source{&in};
    Info info;
    if (!stbi_info_from_callbacks(&kCallbacks, &source, &info.width, &info.height, &info.channels))
        return fail(stb_error());
    if (info.width <= 0 || info.height <= 0 || info.channels < 1 || info.channels > 4)
        return fail("the image header is invalid");
    TRY(in.seek(0));
    return info;
}

// Pixels decoded by stb land in its own buffer; sizes are checked against
// the header before stb allocates, and again against what it produced.
// The reader stands at the start again, as read_info leaves it.
template <class Sample, class Load>
Result<DecodedImage> load(ByteReader& in, const Info& info, PixelLayout layout, int wanted_channels, Load load_fn) {
    auto image = new_image(static_cast<std::uint32_t>(info.width), static_cast<std::uint32_t>(info.height), layout);
    if (!image) return image;
    Source source{&in};
    int width = 0, height = 0, channels = 0;
    std::unique_ptr<Sample, StbFree> pixels(load_fn(&kCallbacks, &source, &width, &height, &channels, wanted_channels));
    if (!pixels) return fail(stb_error());
    if (width != info.width || height != info.height) return fail("the image size changed while decoding");
    std::memcpy(image->pixels().data(), pixels.get(), image->byte_size());
    return image;
}

}  // namespace

Result<ImageHeader> stb_read_header(ByteReader& in) {
    auto info = TRY(read_info(in));
    return ImageHeader{static_cast<std::uint32_t>(info.width), static_cast<std::uint32_t>(info.height)};
}

Result<DecodedImage> stb_decode_8bit(ByteReader& in) {
    auto info = TRY(read_info(in));
    // Loading with the channel count of the header makes stb's buffer match
    // the layout even when its own choice would differ.
    return load<stbi_uc>(in, info, layout_for(info.channels), info.channels, stbi_load_from_callbacks);
}

Result<DecodedImage> stb_decode_float_rgb(ByteReader& in) {
    auto info = TRY(read_info(in));
    return load<float>(in, info, PixelLayout::Rgb32F, 3, stbi_loadf_from_callbacks);
}

}  // namespace ferrowin::imaging::formats
