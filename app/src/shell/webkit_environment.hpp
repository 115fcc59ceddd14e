// WebKit reads some of its choices from the environment only, once per
// process, and its helper processes inherit ours.
#pragma once

namespace ferrowin::app::shell {

// Sets the program's defaults for those choices, each unless the user has set
// it already. Call first thing in main, before any thread exists.
void set_webkit_environment_defaults();

}  // namespace ferrowin::app::shell
