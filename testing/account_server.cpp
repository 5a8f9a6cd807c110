/*
 * Implements a loopback HTTP server for tests. The constructor registers one handler for every
 * path under five methods, binds any free port, runs listen on a background thread, and waits
 * until it is running. The handler records each request and looks up the scripted answer by method
 * and path. answer(), requests() and clear_requests() share mutex_ with the handler thread. The
 * destructor stops the server and joins the thread before the members go away.
 */
#include "testing/account_server.hpp"

#include <httplib.h>

#include <algorithm>
#include <stdexcept>

namespace zlv::testing {
namespace {

bool iequals(std::string_view a, std::string_view b) {
    // Lengths are compared first; adding 32 maps only ASCII 'A'..'Z' to lower case, and all other
    // bytes must match exactly.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
           });
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    // Scans in recorded order, so when a header name repeats, the first value wins.
    for (const auto& [k, v] : headers) {
        if (iequals(k, name)) return v;
    }
    return std::nullopt;
}

AccountServer::AccountServer() : server_(std::make_unique<httplib::Server>()) {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
        RecordedRequest rec;
        rec.method = req.method;
        rec.path = req.path;
        // The query is split off the raw target at the first '?', and the path comes from
        // req.path.
        if (auto q = req.target.find('?'); q != std::string::npos) rec.query = req.target.substr(q + 1);
        for (const auto& [k, v] : req.headers) {
            // httplib adds these for its own bookkeeping; they were not on the wire.
            if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
            rec.headers.emplace_back(k, v);
        }
        rec.body = req.body;
        ScriptedAnswer answer = ScriptedAnswer::json(404, R"({"message":"not scripted"})");
        {
            // The request is recorded before the lookup and under the same lock, so it is kept
            // even when the endpoint is unscripted. The answer is copied, so a later answer()
            // cannot change this response.
            std::scoped_lock lock(mutex_);
            requests_.push_back(std::move(rec));
            if (auto it = answers_.find({req.method, req.path}); it != answers_.end()) answer = it->second;
        }
        res.status = answer.status;
        for (const auto& [k, v] : answer.headers) res.set_header(k, v);
        if (answer.cut_after) {
            // The body is held by shared_ptr because httplib calls the provider after the handler
            // returns.
            auto body = std::make_shared<std::string>(answer.body);
            // Clamping means a cut_after beyond the body sends all of it. For example, with a
            // 10-byte body and cut 4, Content-Length is 10, 4 bytes are sent, then the connection
            // drops.
            const std::size_t cut = std::min(*answer.cut_after, body->size());
            res.set_content_provider(body->size(), answer.content_type,
                                     [body, cut](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                         if (offset < cut) sink.write(body->data() + offset, cut - offset);
                                         return false;  // drop the connection
                                     });
        } else if (!answer.body.empty() || answer.status != 204) {
            res.set_content(answer.body, answer.content_type);
        }
    };
    // Disables Nagle's algorithm so small scripted responses are not delayed.
    server_->set_tcp_nodelay(true);
    server_->Get(".*", handler);
    server_->Post(".*", handler);
    server_->Put(".*", handler);
    server_->Patch(".*", handler);
    server_->Delete(".*", handler);
    port_ = server_->bind_to_any_port("127.0.0.1");
    // A non-positive port means no local port could be bound.
    if (port_ <= 0) throw std::runtime_error("account server: cannot bind 127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() only ends a server that is already listening.
    while (!server_->is_running()) std::this_thread::yield();
}

AccountServer::~AccountServer() {
    // Stopping before joining ends listen_after_bind; the constructor's wait guarantees the server
    // was running when stop is called.
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string AccountServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void AccountServer::answer(std::string method, std::string path, ScriptedAnswer answer) {
    std::scoped_lock lock(mutex_);
    answers_.insert_or_assign({std::move(method), std::move(path)}, std::move(answer));
}

std::vector<RecordedRequest> AccountServer::requests() const {
    std::scoped_lock lock(mutex_);
    // Returns a copy taken under the lock, so the caller can inspect it while handlers keep
    // appending.
    return requests_;
}

void AccountServer::clear_requests() {
    std::scoped_lock lock(mutex_);
    requests_.clear();
}

}  // namespace zlv::testing
