// What the program is built with: its settings and the embedded page, ready
// to serve. Built once at start-up and read-only afterwards.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "ferrowin/error.hpp"

namespace ferrowin::app::shell {

struct PageFile {
    std::string content;  // decompressed
    std::string_view content_type;
};

struct AppContext {
    std::string_view product_name;                      // window title, tray tooltip
    std::string_view version;                           // what the page's version query answers
    std::string_view application_id;                    // the single-instance name on the session bus
    std::map<std::string, PageFile, std::less<>> page;  // by path: "/index.html", ...
    std::string icon;                                   // icons/icon.ico
    std::string shell_interface_script;                 // injected into the page
};

// Decompresses the embedded page; fails when a file does not decompress.
Result<AppContext> build_app_context();

// Runs build_app_context on a thread of its own with an 8 MiB stack, so that
// the context never depends on how much stack the main thread was given;
// fails when that thread cannot be made.
Result<AppContext> build_app_context_on_large_stack();

}  // namespace ferrowin::app::shell
