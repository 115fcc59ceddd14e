/*
 * Checks the update feed and installs signed packages. check_for_update validates the configured
 * key and the running version before any network use. It then fetches the manifest and returns an
 * offer only for a newer version that has a url and a signature under this platform's key.
 * download_and_install takes such an offer and downloads the package through the same http_get,
 * this time with event reporting. It verifies the minisign signature and only then replaces the
 * program file. http_get gathers the body through libcurl's write callback, which enforces the
 * size limit and emits the Started and Progress events.
 */
#include "update/updater.hpp"

#include <fmt/format.h>

#include "ferrowin/unicode.hpp"
#include "net/curl_easy.hpp"
#include "update/minisign.hpp"
#include "update/program_file.hpp"
#include "update/semantic_version.hpp"

namespace ferrowin::app::update {

namespace {

constexpr std::string_view kFeedPath = "/updates/ondravel/latest.json";
// A manifest is a few hundred bytes and a package a program file; anything
// far beyond is not ours and would only fill memory.
constexpr std::size_t kMaxManifestBytes = 1024 * 1024;
// The too-large error reports the limit in whole MiB (limit / 1024 / 1024), which is 512 for a
// package.
constexpr std::size_t kMaxPackageBytes = 512 * 1024 * 1024;
// A package may take long on a slow line; the manifest may not.
constexpr long kManifestTimeoutSecs = 60;

// Per-request state that the write callback reaches through CURLOPT_WRITEDATA. It lives on
// http_get's stack while curl_easy_perform runs.
struct Transfer {
    CURL* handle = nullptr;
    std::vector<std::uint8_t> body;
    std::size_t limit = 0;
    bool too_large = false;
    const DownloadEventSink* on_event = nullptr;
    bool started = false;
};

// Started is sent at most once and before the first Progress, with the length libcurl knows at
// that point. libcurl's -1 means unknown and becomes no length.
void report_started(Transfer& transfer) {
    if (transfer.started || transfer.on_event == nullptr) return;
    transfer.started = true;
    curl_off_t length = -1;
    curl_easy_getinfo(transfer.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    (*transfer.on_event)(DownloadStarted{length >= 0 ? std::optional<std::uint64_t>(length) : std::nullopt});
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    // Returning a count other than the chunk's size makes libcurl abort the transfer with an
    // error. too_large lets http_get tell that case apart from network failures. Example: with a 1
    // MiB limit and 1,040,000 bytes held, a 16,384-byte chunk goes over the limit and stops the
    // transfer.
    if (transfer->body.size() + length > transfer->limit) {
        transfer->too_large = true;
        return 0;
    }
    report_started(*transfer);
    transfer->body.insert(transfer->body.end(), data, data + length);
    // Each Progress event carries only this chunk's length, so a running total is the sum of the
    // chunks.
    if (transfer->on_event != nullptr) (*transfer->on_event)(DownloadProgress{length});
    return length;
}

// A GET that follows a few redirects (packages often live behind one) and
// fails on any status outside 2xx. The bytes are not trusted: the manifest is
// parsed defensively and the package checked against its signature.
Result<std::vector<std::uint8_t>> http_get(const std::string& url, std::size_t limit, long timeout_secs,
                                           const DownloadEventSink* on_event) {
    net::CurlEasy handle = net::make_curl_easy();
    if (!handle) return fail("无法创建 HTTP 客户端");
    Transfer transfer;
    transfer.handle = handle.get();
    transfer.limit = limit;
    transfer.on_event = on_event;
    char detail[CURL_ERROR_SIZE] = {};
    CURL* h = handle.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
    // At most 5 redirects are followed. FAILONERROR turns an HTTP status of 400 or above into a
    // curl error, so an error page is never taken as a body.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 30L);
    // The manifest passes 60 seconds here, and the package passes 0, which leaves its transfer
    // without an overall time limit.
    curl_easy_setopt(h, CURLOPT_TIMEOUT, timeout_secs);  // 0: none
    // A stalled server ends the download instead of holding it for ever.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 60L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    if (const CURLcode code = curl_easy_perform(h); code != CURLE_OK) {
        if (transfer.too_large) return fail(fmt::format("内容超过 {} MiB", limit / (1024 * 1024)));
        // The error buffer's specific text is preferred. When curl left the buffer empty, the
        // generic text for the code is used.
        return fail(detail[0] != '\0' ? std::string(detail) : std::string(curl_easy_strerror(code)));
    }
    report_started(transfer);  // an empty body still started
    return std::move(transfer.body);
}

// An absent key and a non-string value both count as missing, so a numeric "version" is reported
// as a missing string field.
std::optional<std::string> optional_text(const nlohmann::json& manifest, const char* key) {
    const auto found = manifest.find(key);
    if (found == manifest.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

Result<std::string> required_text(const nlohmann::json& object, const char* key, std::string_view where) {
    auto text = optional_text(object, key);
    if (!text) return fail(fmt::format("更新清单格式无效: {}缺少字符串字段 {}", where, key));
    return std::move(*text);
}

std::string feed_url(std::string_view base) {
    while (base.ends_with('/')) base.remove_suffix(1);
    return fmt::format("{}{}", base, kFeedPath);
}

}  // namespace

std::string_view platform_key() {
#if defined(__x86_64__)
    return "linux-x86_64";
#elif defined(__aarch64__)
    return "linux-aarch64";
#else
    return "linux-unknown";
#endif
}

Result<std::optional<UpdateOffer>> check_for_update(const UpdateSettings& settings, std::string_view current_version) {
    if (settings.base.empty()) return fail("未配置更新地址，无法检查更新");
    if (settings.public_key.empty()) return fail("未配置更新签名公钥，无法检查更新");
    // The key is parsed here only so that a bad configured key fails before any download. The
    // offer carries the key text, and download_and_install parses it again.
    if (auto key = parse_minisign_public_key(settings.public_key); !key) return fail(std::move(key.error()));
    const auto current = parse_semantic_version(current_version);
    if (!current) return fail(fmt::format("程序版本号无效: {}", current_version));

    auto bytes = http_get(feed_url(settings.base), kMaxManifestBytes, kManifestTimeoutSecs, nullptr);
    if (!bytes) return fail(std::move(bytes.error()).context("获取更新清单失败"));
    nlohmann::json manifest;
    try {
        // A malformed body makes the JSON parser throw, and the catch below turns that exception
        // into an ordinary error result.
        manifest = nlohmann::json::parse(to_utf8_lossy({reinterpret_cast<const char*>(bytes->data()), bytes->size()}));
    } catch (const nlohmann::json::exception& error) {
        return fail(Error(error.what()).context("更新清单不是有效的 JSON"));
    }
    if (!manifest.is_object()) return fail("更新清单格式无效: 不是 JSON 对象");
    auto version = required_text(manifest, "version", "");
    if (!version) return fail(std::move(version.error()));
    const auto offered = parse_semantic_version(*version);
    if (!offered) return fail(fmt::format("更新清单的版本号无效: {}", *version));
    // Equal or older gives an empty offer, not an error. For example, running 1.0.0 with a feed
    // offering 1.0.0-rc.1 gives no offer. The platform entry is only required once the version is
    // newer.
    if (compare_versions(*offered, *current) <= 0) return std::optional<UpdateOffer>();

    const std::string missing = fmt::format("更新清单缺少平台 {} 的安装包", platform_key());
    const auto platforms = manifest.find("platforms");
    if (platforms == manifest.end() || !platforms->is_object()) return fail(missing);
    const auto entry = platforms->find(platform_key());
    if (entry == platforms->end() || !entry->is_object()) return fail(missing);
    // The trailing space separates this path from the field name that required_text appends to its
    // message.
    const std::string where = fmt::format("platforms.{} ", platform_key());
    auto url = required_text(*entry, "url", where);
    if (!url) return fail(std::move(url.error()));
    auto signature = required_text(*entry, "signature", where);
    if (!signature) return fail(std::move(signature.error()));
    return std::optional<UpdateOffer>(UpdateOffer{
        .version = std::move(*version),
        .notes = optional_text(manifest, "notes"),
        .date = optional_text(manifest, "pub_date"),
        .url = std::move(*url),
        .signature = std::move(*signature),
        .public_key = settings.public_key,
    });
}

nlohmann::ordered_json update_offer_json(const std::optional<UpdateOffer>& offer) {
    if (!offer) return nullptr;
    const auto text_or_null = [](const std::optional<std::string>& text) {
        return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
    };
    // notes and date are always present, as null when absent, so the answer always has the same
    // three keys.
    return {{"version", offer->version}, {"notes", text_or_null(offer->notes)}, {"date", text_or_null(offer->date)}};
}

nlohmann::ordered_json download_event_json(const DownloadEvent& event) {
    if (const auto* started = std::get_if<DownloadStarted>(&event)) {
        nlohmann::ordered_json data = nlohmann::ordered_json::object();
        // contentLength is left out entirely when the length is unknown, rather than sent as null.
        if (started->content_length) data["contentLength"] = *started->content_length;
        return {{"event", "Started"}, {"data", std::move(data)}};
    }
    if (const auto* progress = std::get_if<DownloadProgress>(&event)) {
        return {{"event", "Progress"}, {"data", {{"chunkLength", progress->chunk_length}}}};
    }
    // DownloadEvent has only three alternatives, so anything other than Started or Progress is
    // Finished.
    return {{"event", "Finished"}};
}

Status download_and_install(const UpdateOffer& offer, const std::filesystem::path& program,
                            const DownloadEventSink& on_event) {
    auto key = parse_minisign_public_key(offer.public_key);
    if (!key) return fail(std::move(key.error()));
    // A missing callback is replaced by a no-op, so neither http_get nor the Finished call below
    // needs a null check.
    const DownloadEventSink sink = on_event ? on_event : [](const DownloadEvent&) {};
    auto package = http_get(offer.url, kMaxPackageBytes, 0, &sink);
    if (!package) return fail(std::move(package.error()).context("下载更新失败"));
    // Finished means the download finished, and it is sent before verification. A later signature
    // or install failure therefore still comes after a Finished event.
    sink(DownloadFinished{});
    // Verification runs before replace_program_file, so a package with a bad signature never
    // touches the program file.
    if (auto verified = verify_minisign(*key, offer.signature, *package); !verified) return verified;
    if (auto installed = replace_program_file(program, *package); !installed) {
        return fail(std::move(installed.error()).context("安装更新失败"));
    }
    return {};
}

}  // namespace ferrowin::app::update
