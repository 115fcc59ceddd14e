#include "encode_avif.hpp"

#include <cstdint>
#include <memory>
#include <thread>

#include <avif/avif.h>

#include "ferrowin/imaging/encode.hpp"
#include "to_rgba8.hpp"

namespace ferrowin::imaging {
namespace {

struct ImageFree {
    void operator()(avifImage* image) const { avifImageDestroy(image); }
};
struct EncoderFree {
    void operator()(avifEncoder* encoder) const { avifEncoderDestroy(encoder); }
};
struct RwDataFree {
    void operator()(avifRWData* data) const { avifRWDataFree(data); }
};

std::unexpected<Error> avif_failure(avifResult result, const char* detail) {
    Error cause(avifResultToString(result));
    if (detail != nullptr && *detail != '\0') cause = Error(cause.message(), Error(detail));
    return fail(Error("avif 编码失败", std::move(cause)));
}

int hardware_threads() {
    const unsigned count = std::thread::hardware_concurrency();
    return count == 0 ? 1 : static_cast<int>(count);
}

}  // namespace

// libavif 0.11 takes quantizers on the 0..63 scale of aom's public interface,
// and aom turns that value into the AV1 quantizer index (0..255) with its
// fixed table: index = 4 * q for q up to 61, then 249 and 255. Going back,
// aom itself picks the smallest q whose index is at least the wanted one, so
// an index between two table entries lands on the coarser of the two. The
// same rule here keeps our mapping and aom's own reading of the encoder's
// settings in agreement; the alpha index 121, for one, is coded as 124.
int aom_quantizer(std::uint8_t qindex) {
    if (qindex <= 244) return (qindex + 3) / 4;
    if (qindex <= 249) return 62;
    return 63;
}

Result<std::vector<std::uint8_t>> encode_avif(const DecodedImage& source, std::uint8_t quality) {
    // libavif keeps the row length of the RGBA pixels in 32 bits.
    if (source.width() > UINT32_MAX / 4) return avif_failure(AVIF_RESULT_INVALID_ARGUMENT, "image too wide");
    auto rgba = to_rgba8(source);
    if (!rgba) return fail(Error("avif 编码失败", std::move(rgba.error())));

    std::unique_ptr<avifImage, ImageFree> image(
        avifImageCreate(source.width(), source.height(), 8, AVIF_PIXEL_FORMAT_YUV444));
    if (!image) return avif_failure(AVIF_RESULT_OUT_OF_MEMORY, nullptr);
    image->matrixCoefficients = AVIF_MATRIX_COEFFICIENTS_BT601;
    image->yuvRange = AVIF_RANGE_FULL;
    image->alphaPremultiplied = AVIF_FALSE;

    avifRGBImage rgb;
    avifRGBImageSetDefaults(&rgb, image.get());
    rgb.format = AVIF_RGB_FORMAT_RGBA;
    rgb.depth = 8;
    rgb.alphaPremultiplied = AVIF_FALSE;
    // A picture without alpha got 255 everywhere, which libavif writes as no
    // alpha at all; saying so up front spares it an alpha plane and the scan.
    const std::size_t channels = channel_count(source.layout());
    rgb.ignoreAlpha = channels == 2 || channels == 4 ? AVIF_FALSE : AVIF_TRUE;
    // libavif only reads these pixels while converting.
    rgb.pixels = const_cast<std::uint8_t*>(rgba->pixels().data());
    rgb.rowBytes = source.width() * 4;
    if (avifResult result = avifImageRGBToYUV(image.get(), &rgb); result != AVIF_RESULT_OK)
        return avif_failure(result, nullptr);
    // The RGBA copy is not needed while the encoder runs.
    rgba = Rgba8View{};

    std::unique_ptr<avifEncoder, EncoderFree> encoder(avifEncoderCreate());
    if (!encoder) return avif_failure(AVIF_RESULT_OUT_OF_MEMORY, nullptr);
    encoder->codecChoice = AVIF_CODEC_CHOICE_AOM;
    encoder->maxThreads = hardware_threads();
    encoder->speed = kAvifSpeed;
    encoder->minQuantizer = encoder->maxQuantizer = aom_quantizer(quality_to_quantizer(quality));
    encoder->minQuantizerAlpha = encoder->maxQuantizerAlpha = aom_quantizer(kAvifAlphaQuantizer);

    avifRWData output = AVIF_DATA_EMPTY;
    std::unique_ptr<avifRWData, RwDataFree> output_guard(&output);
    if (avifResult result = avifEncoderWrite(encoder.get(), image.get(), &output); result != AVIF_RESULT_OK)
        return avif_failure(result, encoder->diag.error);
    return std::vector<std::uint8_t>(output.data, output.data + output.size);
}

}  // namespace ferrowin::imaging
