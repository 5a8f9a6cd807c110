// The ELF reader of the launch preflight: any file gives a list of names or an error, the
// same each time it is read, and every name is a non-empty text without NUL.
#include "core/preflight.hpp"
#include "fuzz/check.hpp"
#include "fuzz/memfile.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    zlv_fuzz::MemFile file(zlv_fuzz::as_text(data, size));
    if (!file.ok()) return 0;
    auto first = zelv_launcher_core::preflight::elf::needed(file.path());
    auto second = zelv_launcher_core::preflight::elf::needed(file.path());
    FUZZ_CHECK(first.has_value() == second.has_value());
    if (!first) return 0;
    FUZZ_CHECK(*first == *second);
    for (const auto& name : *first) FUZZ_CHECK(!name.empty() && name.find('\0') == std::string::npos);
    return 0;
}
