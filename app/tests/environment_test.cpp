/*
 * Checks that prepare_web_view_environment sets WEBKIT_DISABLE_DMABUF_RENDERER to "1" only when it
 * is unset, and drops GDK_BACKEND only when it is exactly "x11" and both APPDIR and
 * WAYLAND_DISPLAY are set, even to empty values. Each case sets four variables, calls the function
 * and compares two, with a Saved guard putting the prior values back.
 */
#include "app/environment.hpp"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

using Env = std::optional<std::string>;

// Keeps "unset" (nullopt) apart from "set but empty" (""), which the cases tell apart.
Env get(const char* name) {
    const char* value = std::getenv(name);
    return value ? Env(value) : std::nullopt;
}

void put(const char* name, const Env& value) {
    if (value) {
        setenv(name, value->c_str(), 1);
    } else {
        // A nullopt value removes the variable, so restoring an unset one leaves it unset.
        unsetenv(name);
    }
}

// Restores the variables a case touches.
class Saved {
public:
    Saved() {
        for (int i = 0; i < 4; ++i) saved_[i] = get(names[i]);
    }
    ~Saved() {
        for (int i = 0; i < 4; ++i) put(names[i], saved_[i]);
    }
    static constexpr const char* names[4] = {"WEBKIT_DISABLE_DMABUF_RENDERER", "APPDIR", "WAYLAND_DISPLAY",
                                             "GDK_BACKEND"};

private:
    Env saved_[4];
};

TEST(Environment, WebViewFixUps) {
    struct Case {
        Env dmabuf, appdir, wayland, backend;
        Env dmabuf_after, backend_after;
    } cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt, "1", std::nullopt},
        {"", std::nullopt, std::nullopt, std::nullopt, "", std::nullopt},  // set but empty stays
        {"0", std::nullopt, std::nullopt, "x11", "0", "x11"},
        {"1", "/tmp/app", "wayland-0", "x11", "1", std::nullopt},
        {"1", "", "", "x11", "1", std::nullopt},  // empty values count as set
        {"1", "/tmp/app", std::nullopt, "x11", "1", "x11"},
        {"1", std::nullopt, "wayland-0", "x11", "1", "x11"},
        {"1", "/tmp/app", "wayland-0", "X11", "1", "X11"},
        {"1", "/tmp/app", "wayland-0", "x11 ", "1", "x11 "},
        {"1", "/tmp/app", "wayland-0", "wayland", "1", "wayland"},
    };
    for (const auto& c : cases) {
        // Built before the puts, so its snapshot is the pre-case environment and its destructor
        // undoes this case before the next.
        Saved saved;
        put("WEBKIT_DISABLE_DMABUF_RENDERER", c.dmabuf);
        put("APPDIR", c.appdir);
        put("WAYLAND_DISPLAY", c.wayland);
        put("GDK_BACKEND", c.backend);
        zelv_launcher_lib::prepare_web_view_environment();
        EXPECT_EQ(get("WEBKIT_DISABLE_DMABUF_RENDERER"), c.dmabuf_after);
        EXPECT_EQ(get("GDK_BACKEND"), c.backend_after);
    }
}

}  // namespace
