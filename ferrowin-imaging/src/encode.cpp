/*
 * Encodes a decoded image as WebP or AVIF and can lower the quality until the file fits a size
 * target. encode_image looks up the encoder in a table, which a compile-time check proves covers
 * every output format. It then hands a call of that encoder to encode_under_target, which retries
 * in steps of 5 down to 40. quality_to_quantizer maps a quality onto the 0..255 quantizer scale
 * used by the AVIF encoder.
 */
#include "ferrowin/imaging/encode.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "encode_avif.hpp"
#include "encode_target.hpp"
#include "encode_webp.hpp"

namespace ferrowin::imaging {
namespace {

constexpr std::uint8_t kQualityFloor = 40;
constexpr std::uint8_t kQualityStep = 5;

// Converts kilobytes to bytes, saturating at the largest uint64 instead of wrapping when max_kb *
// 1024 would overflow.
std::uint64_t target_bytes(std::uint64_t max_kb) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    return max_kb > kMax / 1024 ? kMax : max_kb * 1024;
}

using Encoder = Result<std::vector<std::uint8_t>> (*)(const DecodedImage&, std::uint8_t);

struct EncoderRow {
    OutputFormat format;
    Encoder encode;
};
constexpr EncoderRow kEncoders[] = {{OutputFormat::Webp, encode_webp}, {OutputFormat::Avif, encode_avif}};

constexpr const EncoderRow* find_encoder(OutputFormat format) {
    for (const EncoderRow& row : kEncoders) {
        if (row.format == format) return &row;
    }
    return nullptr;
}

constexpr bool every_format_has_an_encoder() {
    for (const OutputFormatRow& row : kOutputFormats) {
        if (find_encoder(row.format) == nullptr) return false;
    }
    return true;
}
// Adding an output format without a row in kEncoders fails the build here.
static_assert(every_format_has_an_encoder(), "an output format without an encoder");

}  // namespace

Result<EncodedImage> encode_under_target(std::uint8_t quality, std::optional<std::uint64_t> max_kb,
                                         const EncodeAttempt& attempt) {
    EncodedImage result;
    std::uint8_t current = quality;
    for (;;) {
        // Only one attempt's bytes are ever held: release the last before the next.
        std::vector<std::uint8_t>().swap(result.bytes);
        auto bytes = TRY(attempt(current));
        result.bytes = std::move(bytes);
        if (!max_kb) break;
        // A starting quality at or below 40 gives exactly one attempt; at the floor the last bytes
        // are kept even if they are too big.
        if (current <= kQualityFloor || result.bytes.size() <= target_bytes(*max_kb)) break;
        // The step never goes below the floor: 42 gives 40 rather than 37, and the next pass then
        // stops.
        current = current - kQualityStep <= kQualityFloor ? kQualityFloor : current - kQualityStep;
    }
    result.quality = current;
    // Set whenever at least one step down was taken.
    if (current < quality) result.warning = fmt::format("未能达到目标体积，质量已降至 {}", unsigned{current});
    return result;
}

Result<EncodedImage> encode_image(const DecodedImage& image, OutputFormat format, std::uint8_t quality,
                                  std::optional<std::uint64_t> max_kb) {
    const EncoderRow* encoder = find_encoder(format);
    if (encoder == nullptr) return fail(fmt::format("不支持的输出格式 {}", static_cast<unsigned>(format)));
    return encode_under_target(quality, max_kb, [&](std::uint8_t current) { return encoder->encode(image, current); });
}

std::uint8_t quality_to_quantizer(std::uint8_t quality) {
    const float x = static_cast<float>(quality) / 100.f;
    float y;
    // The scale has three linear pieces: quality 90 gives 0.26 and quantizer 66, quality 50 gives
    // 0.625 and quantizer 159, and quality 20 gives 0.8 and quantizer 204.
    if (x >= 0.82f)
        y = (1.f - x) * 2.6f;
    else if (x > 0.25f)
        y = std::fma(x, -0.5f, 0.875f);
    else
        y = 1.f - x;
    const float quantizer = std::round(255.f * y);
    // Qualities above 100 make y negative, and the clamp turns that into 0.
    return static_cast<std::uint8_t>(std::clamp(quantizer, 0.f, 255.f));
}

}  // namespace ferrowin::imaging
