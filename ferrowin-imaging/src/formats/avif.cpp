// AVIF is recognised so that its files fail with a clear cause; nothing here
// decodes it.
#include "formats/formats.hpp"
#include "formats/image_buffer.hpp"

namespace ferrowin::imaging::formats {
namespace {

// An ISO media file whose file-type box names the avif brand (major or compatible).
bool has_signature(std::span<const std::uint8_t> head) {
    if (head.size() < 12 || !starts_with(head.subspan(4), "ftyp")) return false;
    for (std::size_t at = 8; at + 4 <= head.size(); at += 4) {
        if (at == 12) continue;  // the minor version, not a brand
        if (starts_with(head.subspan(at), "avif") || starts_with(head.subspan(at), "avis")) return true;
    }
    return false;
}

constexpr std::string_view kExtensions[] = {"avif"};

}  // namespace

extern const ImageFormat kAvif{"AVIF", has_signature, kExtensions, nullptr, nullptr};

}  // namespace ferrowin::imaging::formats
