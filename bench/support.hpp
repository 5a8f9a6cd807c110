// Helpers shared by the benchmark programs: dying with a message, a fast seeded generator,
// and nginx serving a directory on a loopback port.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/io.hpp"
#include "zlvpack/format.hpp"

namespace bench {

// Prints "<program>: <what>" to stderr, stops nginx if one runs, and exits with 1.
[[noreturn]] void die(const std::string& what);

template <class T, class E>
T must(std::expected<T, E> r, const char* what) {
    if (!r) {
        if constexpr (requires { r.error().display(); }) die(fmt::format("{}: {}", what, r.error().display()));
        else die(what);
    }
    if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// xorshift64: reproducible data from a seed, far faster than <random>.
struct Rng {
    std::uint64_t x;
    std::uint64_t next() {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    }
};

int free_port();

// Waits for the child and gives back its peak resident memory: its own and that of the
// processes it waited for, nobody else's. Dies with `what` unless it exited with 0.
std::uint64_t reap(pid_t pid, const std::string& what);

// Runs `work` in a child process and gives back the record it returns (plain data, sent back
// through a pipe) with the child's peak resident memory. A forked child's figure counts the
// pages it starts with, copied from this process, so the caller should hold nothing large.
template <class T, class F>
std::pair<T, std::uint64_t> in_child(F&& work, const std::string& what) {
    static_assert(std::is_trivially_copyable_v<T>);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) die("pipe");
    std::fflush(stdout);  // or the child would print it again
    const pid_t pid = ::fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
        ::close(fds[0]);
        const T t = work();
        const bool sent = ::write(fds[1], &t, sizeof t) == static_cast<ssize_t>(sizeof t);
        ::_exit(sent ? 0 : 1);
    }
    ::close(fds[1]);
    T t{};
    const bool got = ::read(fds[0], &t, sizeof t) == static_cast<ssize_t>(sizeof t);
    ::close(fds[0]);
    const std::uint64_t rss = reap(pid, what);
    if (!got) die(what);
    return {t, rss};
}

// Ends a pack whose entry data fills [64, data_end) of `pack`: the index (entries sorted by
// path, as the format wants, whatever order the data was laid out in) at data_end, then the header,
// which it gives back.
zlvpack::Header finish_pack(zlv::File& pack, std::vector<zlvpack::Entry>& entries, std::uint64_t data_end);

// nginx in the foreground, one process, serving work/www and logging one line per request
// with its body bytes; its files live in work/nginx. Ready once it accepts connections.
class Nginx {
public:
    // name_error_log: whether "nginx exited" names the error log to look at.
    explicit Nginx(const std::filesystem::path& work, bool name_error_log = true);
    ~Nginx();
    Nginx(const Nginx&) = delete;
    Nginx& operator=(const Nginx&) = delete;

    int port() const { return port_; }
    std::string base() const { return fmt::format("http://127.0.0.1:{}", port_); }

    // Requests and body bytes logged so far (nginx writes each line when a request ends).
    std::pair<std::uint64_t, std::uint64_t> totals() const;

private:
    std::filesystem::path dir_;
    int port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace bench
