#include "net/curl_easy.hpp"

#include <mutex>

namespace ferrowin::app::net {

CurlEasy make_curl_easy() {
    // curl_easy_init would run the global set-up itself, but not safely from
    // two threads at once.
    static std::once_flag initialised;
    std::call_once(initialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    CurlEasy handle(curl_easy_init());
    if (!handle) return handle;
    curl_easy_setopt(handle.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle.get(), CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle.get(), CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    return handle;
}

}  // namespace ferrowin::app::net
