// The self-updater: the feed's manifest, the signed package's download and
// its installation over the program file. Every call blocks its thread; the
// shell runs them off the main loop.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "ferrowin/error.hpp"
#include "update/update_settings.hpp"

namespace ferrowin::app::update {

// This platform's entry in a manifest's `platforms`, e.g. "linux-x86_64".
std::string_view platform_key();

// An update the feed offers: newer than the running program, with a package
// for this platform.
struct UpdateOffer {
    std::string version;
    std::optional<std::string> notes;
    std::optional<std::string> date;  // the manifest's pub_date
    std::string url;
    std::string signature;   // Base64 of the package's minisign signature file
    std::string public_key;  // the key the package must be signed with
};

// Reads {base}/updates/ondravel/latest.json. None when the feed's version is
// not newer than `current_version`; an error when no feed or key is
// configured, or the manifest cannot be fetched or understood.
Result<std::optional<UpdateOffer>> check_for_update(const UpdateSettings& settings, std::string_view current_version);

// What the page's check resolves to: null, or {version, notes, date}.
nlohmann::ordered_json update_offer_json(const std::optional<UpdateOffer>& offer);

struct DownloadStarted {
    std::optional<std::uint64_t> content_length;  // none when the server sends no length
};
struct DownloadProgress {
    std::uint64_t chunk_length = 0;
};
struct DownloadFinished {};
using DownloadEvent = std::variant<DownloadStarted, DownloadProgress, DownloadFinished>;
using DownloadEventSink = std::function<void(const DownloadEvent&)>;

// {"event": "Started", "data": {"contentLength": n}} (no contentLength when
// unknown), {"event": "Progress", "data": {"chunkLength": n}}, {"event": "Finished"}.
nlohmann::ordered_json download_event_json(const DownloadEvent& event);

// Downloads the package (reporting each step to `on_event`, on this thread),
// verifies its signature and only then puts it in place of `program`. Any
// failure leaves `program` as it was.
Status download_and_install(const UpdateOffer& offer, const std::filesystem::path& program,
                            const DownloadEventSink& on_event);

}  // namespace ferrowin::app::update
