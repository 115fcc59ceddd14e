// `ondravel`: the desktop program. One window with the embedded page, a tray
// icon, one instance per session; the engine runs once the page starts it.
#include <cstdio>

#include <fmt/format.h>

#include "shell/app_context.hpp"
#include "shell/desktop_shell.hpp"
#include "shell/webkit_environment.hpp"

int main() {
    ferrowin::app::shell::set_webkit_environment_defaults();
    auto context = ferrowin::app::shell::build_app_context_on_large_stack();
    if (!context) {
        fmt::print(stderr, "{:#}\n", context.error());
        return 101;
    }
    const int status = ferrowin::app::shell::run_desktop_shell(std::move(*context));
    // Workers of a stopped engine may still be finishing a file; ending here
    // without static destructors keeps them from touching torn-down globals.
    std::fflush(nullptr);
    std::_Exit(status);
}
