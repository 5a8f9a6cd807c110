#pragma once
// The two scripts the window injects into its own top-level documents at document start.
namespace zelv_launcher_lib::webview {

// Name of the script message handler, and of the isolated script world it lives in.
inline constexpr const char* bridge_handler = "orvik";
inline constexpr const char* bridge_world = "orvik-bridge";

// The page's world: the host object window.__ORVIK_HOST__ and the drag-region handling. It talks
// to the relay through "orvik-host-call" DOM events carrying JSON text
// [id, kind, name, args]; the window answers by evaluating __ORVIK_HOST__.__reply(id, ok, text)
// and delivers events with __ORVIK_HOST__.__emit(name, payload).
extern const char* const host_script;

// The isolated bridge world: forwards the host's calls to the script message handler, which no
// other world and no other frame can see.
extern const char* const relay_script;

}  // namespace zelv_launcher_lib::webview
