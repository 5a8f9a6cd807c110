// The JSON reader: any document it accepts writes out and reads back equal, and writing
// that again gives the same text.
#include "common/json.hpp"
#include "fuzz/check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zlv::json;
    auto value = from_json<Value>(zlv_fuzz::as_text(data, size));
    if (!value) return 0;
    auto text = try_to_json(*value, Style::Compact);
    FUZZ_CHECK(text);
    auto again = from_json<Value>(*text);
    FUZZ_CHECK(again);
    FUZZ_CHECK(*again == *value);
    FUZZ_CHECK(to_json(*again, Style::Compact) == *text);
    auto pretty = try_to_json(*value, Style::Pretty);
    FUZZ_CHECK(pretty);
    auto from_pretty = from_json<Value>(*pretty);
    FUZZ_CHECK(from_pretty && *from_pretty == *value);
    return 0;
}
