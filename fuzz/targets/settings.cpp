// The settings-file parser: it takes any text; a profile adopted from what it read renders to
// a file that reads back as the same profile, and renders again to the same text.
#include "core/settings.hpp"
#include "fuzz/check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zelv_launcher_core;
    Profile profile{"fuzz", {}, {}, {}};
    profile.adopt(settings::parse(zlv_fuzz::as_text(data, size)));
    const std::string text = settings::render(profile);
    Profile again{"fuzz", {}, {}, {}};
    again.adopt(settings::parse(text));
    FUZZ_CHECK(again == profile);
    FUZZ_CHECK(settings::render(again) == text);
    return 0;
}
