/*
 * Feeds each fuzz input to decode_image through a file and an orientation derived from its size.
 * It aborts when a failure lacks the expected message prefix or a decoded image exceeds
 * kMaxDecodedBytes.
 */
#include <cstdlib>

#include "ferrowin/imaging/decode.hpp"
#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!ferrowin::fuzz::write_input(data, size)) return 0;
    // The orientation follows the input, so the transforms run too.
    const auto orientation = static_cast<std::uint16_t>(size % 10);
    auto image = ferrowin::imaging::decode_image(ferrowin::fuzz::input_path(), orientation);
    if (!image && !image.error().message().starts_with("解码失败: ")) std::abort();
    if (image && image->byte_size() > ferrowin::imaging::kMaxDecodedBytes) std::abort();
    return 0;
}
