/*
 * Implements the UTF-8 helpers with ICU's macros and case mapping. Every forward scan goes through
 * next_code_point, which decodes one code point with U8_NEXT and advances an int32_t index, so
 * lengths are taken as 32-bit values. Each function treats an invalid sequence in its own way.
 * Validation and trimming stop at it. first_character_length counts the bytes it spans.
 * to_utf8_lossy writes U+FFFD in its place, and to_lower_full applies that repair before lowering.
 */
#include "ferrowin/unicode.hpp"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <memory>

namespace ferrowin {

namespace {

// Decodes the code point at `i`, advancing it; a negative value marks an
// invalid sequence (the index then stands past the offending bytes).
UChar32 next_code_point(std::string_view text, int32_t& i) {
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, static_cast<int32_t>(text.size()), c);
    return c;
}

}  // namespace

// The index after one U8_NEXT step is the answer: 1 for "a", 3 for "汉", and for an invalid
// sequence the number of bytes U8_NEXT stepped past.
std::size_t first_character_length(std::string_view text) {
    if (text.empty()) return 0;
    int32_t i = 0;
    (void)next_code_point(text, i);
    return static_cast<std::size_t>(i);
}

bool is_valid_utf8(std::string_view text) {
    int32_t i = 0;
    while (i < static_cast<int32_t>(text.size())) {
        if (next_code_point(text, i) < 0) return false;
    }
    return true;
}

bool is_white_space(char32_t code_point) {
    return u_hasBinaryProperty(static_cast<UChar32>(code_point), UCHAR_WHITE_SPACE);
}

std::string_view trim_white_space(std::string_view text) {
    int32_t begin = 0;
    const auto size = static_cast<int32_t>(text.size());
    while (begin < size) {
        int32_t next = begin;
        const UChar32 c = next_code_point(text, next);
        // Trimming stops at the first invalid sequence from either end, so such bytes and
        // everything between them are kept.
        if (c < 0 || !is_white_space(static_cast<char32_t>(c))) break;
        begin = next;
    }
    int32_t end = size;
    while (end > begin) {
        int32_t previous = end;
        UChar32 c;
        // U8_PREV steps back one code point from end without going below begin; end only moves
        // back when that code point is white space.
        U8_PREV(reinterpret_cast<const uint8_t*>(text.data()), begin, previous, c);
        if (c < 0 || !is_white_space(static_cast<char32_t>(c))) break;
        end = previous;
    }
    return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string to_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    int32_t i = 0;
    const auto size = static_cast<int32_t>(bytes.size());
    while (i < size) {
        const int32_t start = i;
        const UChar32 c = next_code_point(bytes, i);
        if (c < 0) {
            // The three UTF-8 bytes of U+FFFD, written once for each invalid sequence.
            out += "\xEF\xBF\xBD";
        } else {
            out.append(bytes.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
        }
    }
    return out;
}

std::string to_lower_full(std::string_view text) {
    const std::string source = to_utf8_lossy(text);
    UErrorCode status = U_ZERO_ERROR;
    // An empty locale string and no options; if the map cannot be opened, the repaired text comes
    // back unlowered.
    std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status), ucasemap_close);
    if (U_FAILURE(status)) return source;
    // Sixteen bytes of slack let most lowered texts that grow fit at once. Otherwise ICU reports
    // the needed length and the second attempt uses exactly that size. For example, İ takes 2
    // bytes and lowers to i plus U+0307, 3 bytes.
    std::string out(source.size() + 16, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        status = U_ZERO_ERROR;
        const int32_t length = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()),
                                                    source.data(), static_cast<int32_t>(source.size()), &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            out.assign(static_cast<std::size_t>(length), '\0');
            continue;
        }
        if (U_FAILURE(status)) return source;
        out.resize(static_cast<std::size_t>(length));
        return out;
    }
    // Reached only when the second attempt also overflows; the unlowered, repaired text is
    // returned.
    return source;
}

}  // namespace ferrowin
