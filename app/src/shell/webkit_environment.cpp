#include "shell/webkit_environment.hpp"

#include <cstdlib>

namespace ferrowin::app::shell {
namespace {

struct Default {
    const char* name;
    const char* value;
};

constexpr Default kDefaults[] = {
    // The window process's own watch of the system's memory reads /proc every
    // one to five seconds for as long as the program lives, hidden in the tray
    // too: most of what an idle program costs. The web processes keep their
    // own, slower watch (the memory pressure settings of the web context).
    {"WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1"},
    // One page of forms and lists: painting its tiles on the CPU spares the
    // GPU painting contexts, about a quarter of the web process's own memory.
    // Compositing stays on the GPU, which WebDriver's screenshots read from.
    {"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1"},
};

}  // namespace

void set_webkit_environment_defaults() {
    for (const Default& entry : kDefaults) ::setenv(entry.name, entry.value, 0);
}

}  // namespace ferrowin::app::shell
