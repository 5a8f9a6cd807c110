/*
 * Parses the argument text once, when the object is built, and keeps both the text and the parse
 * result. Each lookup can then report a parse failure, a value that is not an object, or an absent
 * key, with the command and key named.
 */
#include "app/args.hpp"

#include <regex>

namespace zelv_launcher_lib {

Args::Args(std::string_view command, std::string_view json)
    : command_(command), text_(json), object_(zlv::json::from_json<zlv::json::Value>(json)) {}

std::optional<std::string> Args::lookup(std::string_view key, const zlv::json::Value*& value) const {
    value = nullptr;
    // A text that failed to parse fails every lookup, whether required or optional, with the same
    // message.
    if (!object_) return invalid_args(command_, key, without_position(object_.error()));
    if (!object_->is_object()) {
        return invalid_args(command_, key,
                            fmt::format("invalid type: {}, expected a map", object_->type_name()));
    }
    if (auto it = object_->find(std::string(key)); it != object_->end()) value = &*it;
    return std::nullopt;
}

std::string Args::without_position(std::string_view text) {
    static const std::regex position(R"( at line \d+ column \d+$)");
    return std::regex_replace(std::string(text), position, "");
}

}  // namespace zelv_launcher_lib
