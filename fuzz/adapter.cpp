// Feeds GCC's -fsanitize-coverage=trace-pc to libFuzzer's runtime (libclang-rt), which needs
// coverage as inline 8-bit counters: every instrumented block calls the wrapped
// __sanitizer_cov_trace_pc (linked with -Wl,--wrap=__sanitizer_cov_trace_pc), which counts
// its return address, hashed into a fixed table registered with libFuzzer at start-up. The
// comparison hooks of trace-cmp go to libFuzzer directly; the floating-point ones, which
// libFuzzer lacks, are ignored.
#include <cstddef>
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(std::uint8_t* start, std::uint8_t* stop);

namespace {

constexpr std::size_t COUNTERS = std::size_t{1} << 18;
alignas(64) std::uint8_t counters[COUNTERS];

}  // namespace

extern "C" __attribute__((no_sanitize_coverage)) void __wrap___sanitizer_cov_trace_pc() {
    auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
    const std::uint64_t h = static_cast<std::uint64_t>(pc) * 0x9E3779B97F4A7C15ULL;
    std::uint8_t& c = counters[h >> (64 - 18)];
    c = static_cast<std::uint8_t>(c + 1);
}

extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpd(double, double) {}

__attribute__((constructor, no_sanitize_coverage)) static void register_counters() {
    __sanitizer_cov_8bit_counters_init(counters, counters + COUNTERS);
}
