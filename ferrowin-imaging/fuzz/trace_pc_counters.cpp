// g++ instruments basic blocks with __sanitizer_cov_trace_pc calls, a form
// that the libFuzzer runtime of clang 14 no longer accepts (its own callback
// is renamed away when the runtime is copied into the build). This callback
// turns each call into a hit on an 8-bit counter chosen by the caller's
// address, and registers the counters with libFuzzer like the inline
// counters clang would emit, so coverage guides the fuzzer as usual.
#include <cstddef>
#include <cstdint>

namespace {

constexpr std::size_t kCounters = std::size_t{1} << 16;
alignas(64) std::uint8_t counters[kCounters];

}  // namespace

extern "C" void __sanitizer_cov_8bit_counters_init(std::uint8_t* start, std::uint8_t* stop);

extern "C" __attribute__((no_sanitize("address", "undefined"))) void __sanitizer_cov_trace_pc() {
    const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
    ++counters[(pc ^ (pc >> 16)) & (kCounters - 1)];
}

__attribute__((constructor)) static void register_counters() {
    __sanitizer_cov_8bit_counters_init(counters, counters + kCounters);
}
