// A build of tens of thousands of entries installs like a small one: its manifest, more than
// 8 MiB in the indented layout, is fetched and read whole, the pack is rebuilt from it, and the
// install state keeps it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "core/update.hpp"
#include "testing/build_maker.hpp"
#include "testing/content_server.hpp"
#include "testing/tempdir.hpp"

using namespace zelv_launcher_core;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t ENTRIES = 40000;

// Paths of about 120 bytes, a few folders deep, as a large game lays out its data; none under
// "assets/", so that the test does not spend its time writing loose files.
zlv::testing::BuildSpec large_spec() {
    zlv::testing::BuildSpec spec;
    spec.build = "2031.12.24-large";
    spec.volume_size = 1 << 20;
    spec.binary = "#!/bin/sh\necho large\n";
    spec.files.reserve(ENTRIES);
    for (std::size_t i = 0; i < ENTRIES; ++i) {
        std::string path = fmt::format("data/region-{:02}/architecture/weathered-stone-walls/{}-{:06}.mesh",
                                       i / 1000, std::string(60, 'm'), i);
        spec.files.push_back({std::move(path), fmt::format("mesh {}", i), i % 100 == 1});
    }
    return spec;
}

}  // namespace

TEST(LargeBuild, InstallsThroughTheUpdaterAndIsRecorded) {
    const auto build = zlv::testing::make_build(large_spec());
    ASSERT_GT(build.manifest_json.size(), std::size_t{8} << 20) << "the manifest must be larger than 8 MiB";

    zlv::testing::ContentServer server;
    for (const auto& [key, bytes] : build.objects) server.put(key, bytes);
    server.put("latest.json", build.latest_json);
    zlv::testing::TempDir tmp;
    const fs::path root = tmp.path() / "game";

    auto remote = zlvpack_sync::Remote::with_client(server.base_url(),
                                                    zlvpack_sync::http_client(zlv::testing::client_options()));
    auto [updater, progress] = Updater::create(std::move(remote), InstallDir(root));
    const auto result = updater.apply(std::nullopt);
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(*result, build.manifest.build);
    EXPECT_EQ(progress.borrow_and_update(), Progress{Progress::Ready{build.manifest.build}});

    const auto state = InstallDir(root).state();
    ASSERT_TRUE(state) << "install.json does not read back";
    EXPECT_EQ(state->build, build.manifest.build);
    EXPECT_EQ(state->manifest, build.manifest);
    EXPECT_EQ(tmp.read("game/game.zlvp"), build.pack);
}
