/*
 * Parses a Base64-wrapped minisign public key file, and checks a Base64-wrapped signature file
 * against some data with libsodium's Ed25519. Both entry points first decode the Base64 to text,
 * split the text into lines and decode fixed-length Base64 fields from those lines. The public key
 * yields an 8-byte key id and a 32-byte key. verify_minisign matches that id against the
 * signature's id, checks the signature over the data or over its BLAKE2b digest, and then checks
 * the global signature over the signature bytes plus the trusted comment.
 */
#include "update/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <string>
#include <vector>

#include "encoding/base64.hpp"

namespace ferrowin::app::update {

namespace {

constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::size_t kSignatureBytes = crypto_sign_BYTES;  // 64

// The text's lines without their line ends ("\n" or "\r\n").
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    // A final "\n" ends the loop with the text empty, so "a\nb\n" gives two lines and not a third
    // empty one. Empty lines in the middle are kept.
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// A Base64 field of a minisign file, `size` bytes long.
std::optional<std::vector<std::uint8_t>> field(std::string_view line, std::size_t size) {
    auto bytes = base64_decode(line);
    // A decode failure and a wrong length both give none, so callers report them as one format
    // error.
    if (!bytes || bytes->size() != size) return std::nullopt;
    return bytes;
}

std::optional<std::string> decoded_text(std::string_view encoded) {
    auto bytes = base64_decode(encoded);
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

bool sodium_ready() {
    // The function-local static runs sodium_init once, even across threads, and keeps whether it
    // succeeded for every later call.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

}  // namespace

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view encoded) {
    const auto text = decoded_text(encoded);
    if (!text) return fail("更新签名公钥无效: 不是 Base64 文本");
    const auto lines = lines_of(*text);
    if (lines.size() < 2 || !lines[0].starts_with("untrusted comment:")) {
        return fail("更新签名公钥无效: 不是 minisign 公钥文件");
    }
    // The key line must decode to exactly 42 bytes: a 2-byte algorithm tag that must be "Ed", the
    // 8-byte key id at offset 2, and the 32-byte key at offset 10.
    const auto bytes = field(lines[1], 2 + 8 + 32);
    if (!bytes || (*bytes)[0] != 'E' || (*bytes)[1] != 'd') return fail("更新签名公钥无效: 公钥行格式不符");
    MinisignPublicKey key;
    std::copy_n(bytes->begin() + 2, key.key_id.size(), key.key_id.begin());
    std::copy_n(bytes->begin() + 10, key.key.size(), key.key.begin());
    return key;
}

Status verify_minisign(const MinisignPublicKey& key, std::string_view encoded, std::span<const std::uint8_t> data) {
    if (!sodium_ready()) return fail("libsodium 初始化失败");
    const auto text = decoded_text(encoded);
    const auto lines = text ? lines_of(*text) : std::vector<std::string_view>();
    // Four lines are required: the untrusted comment, the signature line, the trusted comment and
    // the global signature. A failed Base64 decode gives no lines and lands in the same error.
    if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with(kTrustedPrefix)) {
        return fail("更新包签名格式无效");
    }
    // The signature line must decode to 74 bytes: a 2-byte algorithm tag, the 8-byte key id at
    // offset 2, and the 64-byte signature at offset 10.
    const auto signature = field(lines[1], 2 + 8 + kSignatureBytes);
    const auto global = field(lines[3], kSignatureBytes);
    if (!signature || !global) return fail("更新包签名格式无效");

    const std::string algorithm(signature->begin(), signature->begin() + 2);
    if (algorithm != "Ed" && algorithm != "ED") return fail("更新包签名格式无效: 未知的签名算法");
    // The signature's key id must equal the configured key's id, so a package signed with any
    // other key is refused before any signature math runs.
    if (!std::equal(key.key_id.begin(), key.key_id.end(), signature->begin() + 2)) {
        return fail("更新包签名无效: 签名密钥与更新公钥不符");
    }
    const std::uint8_t* signed_bytes = signature->data() + 10;

    // "ED" signs the BLAKE2b-512 digest of the file instead of the file itself.
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    std::span<const std::uint8_t> message = data;
    if (algorithm == "ED") {
        crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
        message = digest;
    }
    if (crypto_sign_verify_detached(signed_bytes, message.data(), message.size(), key.key.data()) != 0) {
        return fail("更新包签名无效: 安装包内容与签名不符");
    }

    // The global signature binds the trusted comment to this very signature.
    const std::string_view comment = lines[2].substr(kTrustedPrefix.size());
    // The global signature covers the 64 signature bytes followed by the comment text after its
    // prefix, so altering either the comment or the signature line makes this check fail.
    std::vector<std::uint8_t> bound(signed_bytes, signed_bytes + kSignatureBytes);
    bound.insert(bound.end(), comment.begin(), comment.end());
    if (crypto_sign_verify_detached(global->data(), bound.data(), bound.size(), key.key.data()) != 0) {
        return fail("更新包签名无效: 可信注释的签名不符");
    }
    return {};
}

}  // namespace ferrowin::app::update
