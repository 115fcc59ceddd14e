// STUB until the script call lands.
#include "ferrowin/core/script.hpp"

namespace ferrowin::core {

Result<std::vector<Operation>> run_on_file(std::string_view, const FileInfo&) {
    return fail("run_on_file: not built yet");
}

}  // namespace ferrowin::core
