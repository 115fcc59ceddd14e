#include <cstdlib>

#include "ferrowin/imaging/probe.hpp"
#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!ferrowin::fuzz::write_input(data, size)) return 0;
    auto info = ferrowin::imaging::probe_image(ferrowin::fuzz::input_path());
    // The only failures a readable file may give.
    if (!info && !info.error().message().starts_with("读取尺寸失败: ")) std::abort();
    return 0;
}
