/*
 * Makes a unique folder with mkdtemp, resolves names relative to it, and deletes the whole tree
 * when destroyed.
 */
#include "testing/tempdir.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace zlv::testing {

TempDir::TempDir() {
    auto base = std::filesystem::temp_directory_path() / "zlv-test-XXXXXX";
    std::string tmpl = base.string();
    // mkdtemp replaces the trailing XXXXXX in the writable buffer itself, which is why the
    // template is copied into a string first.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error-code overload keeps the destructor from throwing when removal fails.
    std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(std::string_view name, std::string_view data) const {
    auto p = path_ / name;
    // The parent of a plain name is the folder itself, which already exists, so this is harmless
    // there.
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!out) throw std::runtime_error("write failed: " + p.string());
    return p;
}

std::string TempDir::read(std::string_view name) const {
    std::ifstream in(path_ / name, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace zlv::testing
