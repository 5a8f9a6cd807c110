#pragma once
// An in-process account server on 127.0.0.1 for tests: each endpoint (method and path, without
// the query) answers what the test scripted, and every request is recorded as it arrived.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace zlv::testing {

struct RecordedRequest {
    std::string method;
    std::string path;   // without the query
    std::string query;  // the raw text after "?", empty when none
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The first value of a header, by case-insensitive name.
    [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

struct ScriptedAnswer {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;  // extra header fields
    // Announce the whole body's length but send only this many bytes, then drop the connection.
    std::optional<std::size_t> cut_after;

    static ScriptedAnswer json(int status, std::string body) {
        ScriptedAnswer a;
        a.status = status;
        a.body = std::move(body);
        return a;
    }
};

class AccountServer {
public:
    AccountServer();
    ~AccountServer();
    AccountServer(const AccountServer&) = delete;
    AccountServer& operator=(const AccountServer&) = delete;

    // "http://127.0.0.1:<port>", without a trailing slash.
    [[nodiscard]] std::string url() const;
    [[nodiscard]] int port() const { return port_; }

    // Scripts the answer of one endpoint, e.g. answer("POST", "/v1/login", ...); it replaces an
    // earlier one. Unscripted endpoints answer 404 {"message":"not scripted"}.
    void answer(std::string method, std::string path, ScriptedAnswer answer);
    // Every request so far, in arrival order.
    [[nodiscard]] std::vector<RecordedRequest> requests() const;
    void clear_requests();

private:
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, ScriptedAnswer> answers_;
    std::vector<RecordedRequest> requests_;
};

}  // namespace zlv::testing
