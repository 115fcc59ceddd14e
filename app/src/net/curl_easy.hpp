// libcurl easy handles as owned values, with the settings every request of
// the program shares.
#pragma once

#include <curl/curl.h>

#include <memory>

namespace ferrowin::app::net {

struct CurlEasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;

struct CurlSlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistDeleter>;

// A fresh handle limited to HTTP and HTTPS that never raises signals (the
// requests run on pool threads); null when libcurl cannot make one.
CurlEasy make_curl_easy();

}  // namespace ferrowin::app::net
