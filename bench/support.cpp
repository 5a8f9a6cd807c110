/*
 * Implements the shared benchmark helpers: waiting for a child and reading its peak memory, dying
 * with a message, picking a loopback port, running nginx, and ending a pack. Nginx's constructor
 * stores the server's pid in g_nginx so that die, from any path, can stop the server before
 * exiting, and the destructor clears it again. The server writes one number per request, the body
 * bytes sent, to its access.log, and totals sums that file. finish_pack must come after all entry
 * data is written, since it puts the index at data_end and the header at 0.
 */
#include "support.hpp"

#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "common/hash.hpp"
#include "common/io.hpp"

namespace fs = std::filesystem;

namespace bench {

// wait4 returns the child's rusage along with its status. ru_maxrss is in KiB on Linux, so 51200
// gives 52,428,800 bytes.
std::uint64_t reap(pid_t pid, const std::string& what) {
    int status = 0;
    rusage ru{};
    if (::wait4(pid, &status, 0, &ru) != pid) die("wait4");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die(what);
    return static_cast<std::uint64_t>(ru.ru_maxrss) * 1024;
}

namespace {
// Stays -1 while no server runs, which is why die tests for a positive pid.
pid_t g_nginx = -1;  // stopped on every way out
}

// program_invocation_short_name is the GNU libc base name of the running executable.
[[noreturn]] void die(const std::string& what) {
    // The executable's name: bench_sync, bench_soak, ...
    fmt::print(stderr, "{}: {}\n", program_invocation_short_name, what);
    // The server is stopped and reaped before exit so that a failed benchmark leaves no nginx
    // holding the port.
    if (g_nginx > 0) {
        ::kill(g_nginx, SIGTERM);
        ::waitpid(g_nginx, nullptr, 0);
    }
    std::exit(1);
}

// The zero-initialised sin_port asks the kernel for any free port, and getsockname reads back the
// one it chose.
int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("bind");
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

Nginx::Nginx(const fs::path& work, bool name_error_log) : dir_(work / "nginx") {
    port_ = free_port();
    fs::create_directories(dir_ / "tmp");
    // A single foreground process that logs only $body_bytes_sent per line, with every temp path
    // under dir_/tmp. The doubled braces are fmt escapes for literal braces.
    const std::string conf = fmt::format(R"(daemon off;
master_process off;
pid {0}/nginx.pid;
error_log {0}/error.log warn;
events {{ worker_connections 1024; }}
http {{
  log_format bytes '$body_bytes_sent';
  access_log {0}/access.log bytes;
  client_body_temp_path {0}/tmp/body;
  proxy_temp_path {0}/tmp/proxy;
  fastcgi_temp_path {0}/tmp/fastcgi;
  uwsgi_temp_path {0}/tmp/uwsgi;
  scgi_temp_path {0}/tmp/scgi;
  sendfile on;
  keepalive_requests 100000;
  server {{
    listen 127.0.0.1:{1};
    root {2};
  }}
}}
)",
                                         dir_.string(), port_, (work / "www").string());
    must(zlv::write_file_atomic(dir_ / "nginx.conf", conf), "write nginx.conf");
    std::error_code ec;
    // Removing the old log makes totals count only this server's requests.
    fs::remove(dir_ / "access.log", ec);
    pid_ = ::fork();
    // The child runs nginx from PATH; if exec fails it exits with 127, which the poll below sees
    // as an exit.
    if (pid_ == 0) {
        ::execlp("nginx", "nginx", "-p", dir_.c_str(), "-c", (dir_ / "nginx.conf").c_str(), "-e",
                 (dir_ / "error.log").c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (pid_ < 0) die("fork");
    g_nginx = pid_;
    // Up to 500 connection attempts 10 ms apart, about 5 s, before giving up.
    for (int i = 0; i < 500; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port_));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        if (up) return;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            die(name_error_log ? "nginx exited (is it installed? see " + (dir_ / "error.log").string() + ")"
                               : std::string("nginx exited (is it installed?)"));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    die("nginx did not start");
}

// The pid is cleared after the reap so that a later die does not signal a process that is already
// gone.
Nginx::~Nginx() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    g_nginx = -1;
}

std::pair<std::uint64_t, std::uint64_t> Nginx::totals() const {
    std::ifstream in(dir_ / "access.log");
    std::uint64_t requests = 0, bytes = 0, n = 0;
    // Reading stops at the end of the file or at the first token that is not a number.
    while (in >> n) {
        ++requests;
        bytes += n;
    }
    return {requests, bytes};
}

zlvpack::Header finish_pack(zlv::File& pack, std::vector<zlvpack::Entry>& entries, std::uint64_t data_end) {
    // This sorts the caller's vector in place; offsets are untouched, so the data layout stays as
    // written.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    const std::string index = zlvpack::encode_index(entries);
    zlvpack::Header h;
    h.index_offset = data_end;
    h.index_len = index.size();
    h.pack_len = data_end + index.size();
    h.index_blake3 = zlv::blake3(index);
    must(pack.write_all_at(index, data_end), "write index");
    must(pack.write_all_at(h.encode(), 0), "write header");
    return h;
}

}  // namespace bench
