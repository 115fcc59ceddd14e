// The size-target loop of encode_image, apart from any encoder.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "ferrowin/error.hpp"
#include "ferrowin/imaging/encode.hpp"

namespace ferrowin::imaging {

// One complete encoding at a quality.
using EncodeAttempt = std::function<Result<std::vector<std::uint8_t>>(std::uint8_t quality)>;

// Calls `attempt` at `quality`, then (with `max_kb`) at lower qualities in
// steps of 5 down to 40 until the bytes fit in max_kb * 1024.
Result<EncodedImage> encode_under_target(std::uint8_t quality, std::optional<std::uint64_t> max_kb,
                                         const EncodeAttempt& attempt);

}  // namespace ferrowin::imaging
