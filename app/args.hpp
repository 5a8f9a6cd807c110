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

    // Binds the key's value from the text as the page sent it (the last occurrence of the key,
    // as in the parsed object): a re-encoded copy would have merged keys given twice inside the
    // value, which a record's reader refuses.
    template <class T>
    std::expected<T, std::string> bind(std::string_view key, const zlv::json::Value&) const {
        std::size_t occurrences = 0;
        for (std::size_t pass = 0; pass < 2; ++pass) {
            zlv::json::Reader reader(text_);
            std::string_view name;
            std::size_t seen = 0;
            if (!reader.begin_object("a map")) break;
            while (reader.next_key(name) == zlv::json::Reader::Next::item) {
                if (name == key && (pass == 0 || ++seen == occurrences)) {
                    if (pass == 0) {
                        ++occurrences;
                    } else {
                        T value{};
                        if (!reader.read(value)) {
                            return std::unexpected(invalid_args(command_, key, without_position(reader.error())));
                        }
                        return value;
                    }
                }
                if (!reader.skip_value()) break;
            }
        }
        return std::unexpected(invalid_args(command_, key, missing_key(command_, key)));
    }

    // The reader's text without its " at line L column C" (which would point into the re-encoded
    // value, not into anything the page sent).
    static std::string without_position(std::string_view text);

    std::string command_;
    std::string text_;
    std::expected<zlv::json::Value, std::string> object_;
};

}  // namespace zelv_launcher_lib
