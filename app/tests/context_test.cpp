/*
 * Checks the application context built for the webview host: product identity and package version,
 * the main window's sizes and limits, its undecorated but resizable frame and start page, and the
 * icon. The icon's data pointer must equal window_icon_rgba's, so the context refers to the
 * compiled-in pixels.
 */
#include "app/context.hpp"

#include <cstddef>

#include <gtest/gtest.h>

namespace {

using namespace zelv_launcher_lib;

TEST(Context, IdentityWindowAndIcon) {
    // An empty value is passed; a failed build prints its error text.
    const auto built = build_context_on_thread({});
    ASSERT_TRUE(built.has_value()) << built.error();
    const webview::AppContext& c = *built;

    EXPECT_EQ(c.product_name, "orvik-launcher");
    EXPECT_EQ(c.version, "0.1.0");
    EXPECT_EQ(c.identifier, "net.orvik.launcher");
    EXPECT_EQ(c.package.name, "orvik-launcher");
    EXPECT_EQ(c.package.major, 0);
    EXPECT_EQ(c.package.minor, 1);
    EXPECT_EQ(c.package.patch, 0);
    EXPECT_EQ(c.package.authors, "");
    EXPECT_EQ(c.package.description, "Orvik launcher");
    EXPECT_EQ(c.package.module, "zelv-launcher");

    const webview::WindowConfig& w = c.window;
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.title, "Orvik");
    EXPECT_EQ(w.width, 760);
    EXPECT_EQ(w.height, 560);
    EXPECT_EQ(w.min_width, 640);
    EXPECT_EQ(w.min_height, 480);
    EXPECT_FALSE(w.decorations);
    EXPECT_TRUE(w.resizable);
    EXPECT_EQ(w.page, "index.html");

    // The compiled-in pixels themselves, not a copy.
    EXPECT_EQ(c.icon.width, 32);
    EXPECT_EQ(c.icon.height, 32);
    // 32 × 32 pixels at four bytes each gives 4096 bytes.
    EXPECT_EQ(c.icon.rgba.size(), std::size_t{4096});
    EXPECT_EQ(c.icon.rgba.data(), window_icon_rgba.data());
}

}  // namespace
