/*
 * Edits the process environment in place with POSIX setenv and unsetenv, keeping any value the
 * user set except the one conflicting GDK_BACKEND case.
 */
#include "app/environment.hpp"

#include <cstdlib>
#include <cstring>

namespace zelv_launcher_lib {

void prepare_web_view_environment() {
    if (std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER") == nullptr) {
        setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
    }
    const char* backend = std::getenv("GDK_BACKEND");
    if (std::getenv("APPDIR") != nullptr && std::getenv("WAYLAND_DISPLAY") != nullptr && backend != nullptr &&
        std::strcmp(backend, "x11") == 0) {
        unsetenv("GDK_BACKEND");
    }
}

}  // namespace zelv_launcher_lib
