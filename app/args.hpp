#pragma once
// A command's named arguments, taken from the JSON object the page sent, with the failure texts
// the page expects:
//   missing required key:  invalid args `realm` for command `list_characters`:
//                          command list_characters missing required key realm
//   wrong type:            invalid args `id` for command `delete_character`:
//                          invalid type: string "7", expected u64
//
//   Args args(call);
//   auto realm = args.required<std::string>("realm");             // std::expected<std::string, …>
//   auto max = args.optional<std::uint64_t>("maxBytes");          // absent or null: std::nullopt
//   if (!realm) return std::unexpected(realm.error());
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/dispatch.hpp"
#include "common/json.hpp"

namespace zelv_launcher_lib {

class Args {
public:
    Args(std::string_view command, std::string_view json);
    explicit Args(const CommandCall& call) : Args(call.name, call.args) {}

    template <class T>
    std::expected<T, std::string> required(std::string_view key) const {
        const zlv::json::Value* value = nullptr;
        if (auto failed = lookup(key, value)) return std::unexpected(std::move(*failed));
        if (!value) return std::unexpected(invalid_args(command_, key, missing_key(command_, key)));
        return bind<T>(key, *value);
    }

    template <class T>
    std::expected<std::optional<T>, std::string> optional(std::string_view key) const {
        const zlv::json::Value* value = nullptr;
        if (auto failed = lookup(key, value)) return std::unexpected(std::move(*failed));
        if (!value || value->is_null()) return std::optional<T>{};
        auto bound = bind<T>(key, *value);
        if (!bound) return std::unexpected(std::move(bound.error()));
        return std::optional<T>(std::move(*bound));
    }

private:
    // The failure text when the arguments are no JSON object; else sets `value` to the key's
    // value, or null when the key is absent.
    std::optional<std::string> lookup(std::string_view key, const zlv::json::Value*& value) const;

    template <class T>
    std::expected<T, std::string> bind(std::string_view key, const zlv::json::Value& value) const {
        auto bound = zlv::json::from_json<T>(value.dump());
        if (!bound) return std::unexpected(invalid_args(command_, key, without_position(bound.error())));
        return std::move(*bound);
    }

    // The reader's text without its " at line L column C" (which would point into the re-encoded
    // value, not into anything the page sent).
    static std::string without_position(std::string_view text);

    std::string command_;
    std::expected<zlv::json::Value, std::string> object_;
};

}  // namespace zelv_launcher_lib
