// STUB until the probe lands.
#include "ferrowin/imaging/probe.hpp"

namespace ferrowin::imaging {

Result<ImageInfo> probe_image(const std::filesystem::path&) { return fail("probe_image: not built yet"); }

}  // namespace ferrowin::imaging
