#pragma once
// Environment fix-ups for the web view, made first thing in main before any thread starts (and
// inherited by every child process, the game included).

namespace zelv_launcher_lib {

// WEBKIT_DISABLE_DMABUF_RENDERER becomes "1" when it is not set at all (an empty value stays);
// GDK_BACKEND "x11" is removed inside an AppImage (APPDIR set) on Wayland (WAYLAND_DISPLAY set).
void prepare_web_view_environment();

}  // namespace zelv_launcher_lib
