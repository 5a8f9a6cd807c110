#pragma once
// What every command group shares: how a body is bound to the shared state and how an answer
// becomes the call's JSON text.
#include <string>
#include <utility>

#include "app/dispatch.hpp"
#include "app/state.hpp"
#include "common/json.hpp"

namespace zelv_launcher_lib {

// A command whose body receives the shared state. The call holds its own reference to the state
// for as long as the body runs.
template <class Body>
Command with_state(const StatePtr& state, Body body) {
    return [state, body = std::move(body)](const CommandCall& call) -> CommandResult {
        const StatePtr held = state;
        return body(*held, call);
    };
}

// The compact JSON text of an answer.
template <class T>
CommandResult answer(const T& value) {
    auto text = zlv::json::try_to_json(value, zlv::json::Style::Compact);
    if (!text) return std::unexpected(std::move(text.error()));
    return std::move(*text);
}

inline CommandResult null_answer() { return std::string("null"); }

}  // namespace zelv_launcher_lib
