#pragma once
// A real HTTPS server on 127.0.0.1 for the tests (runtime/tests/https_document_server.py), with its
// own certificate authority made by openssl when it starts. Each path's answer is set from the
// test; every request's path is recorded. On request it listens on port 443 of an address of its
// own in 127.0.0.0/8 instead, for addresses that must not name a port.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/process/process.hpp"
#include "file_test_support.hpp"
#include "script_server_support.hpp"

namespace https_test {

namespace fs = std::filesystem;

struct Route {
  int status = 200;
  std::string body;
  // A file in the server's folder served in place of `body` (large bodies).
  std::string body_file;
  double delay_seconds = 0;
  // The "Content-Length" header in place of the body's true length; "" sends none (the
  // connection then closes after the body).
  std::optional<std::string> content_length;
  // Further headers ("Location" of a redirect).
  std::map<std::string, std::string> headers;
  // A pause of `pause_seconds` after this many bytes of the body.
  std::optional<std::size_t> pause_after;
  double pause_seconds = 0;
  // Byte ranges of a body file: "yes", or a fault ("ignore", "extra", "short", "wrong").
  std::string ranges;
};

enum class Listen { EphemeralPort, Port443 };

class DocumentServer {
 public:
  explicit DocumentServer(Listen listen = Listen::EphemeralPort) : folder_("loomhall-https") {
    write_routes();
    std::vector<std::string> more;
    if (listen == Listen::Port443) more.push_back("--port-443");
    std::tie(child_, port_) = script_server::start("https_document_server.py", folder_.path(), more, "the HTTPS test server");
  }

  // "https://127.0.0.1:PORT", or "https://ADDRESS" on port 443.
  std::string address() const {
    if (port_.ends_with(":443")) return "https://" + host();
    return "https://127.0.0.1:" + port_;
  }
  // The address the server listens on, without a port.
  std::string host() const { return port_.ends_with(":443") ? port_.substr(0, port_.size() - 4) : "127.0.0.1"; }
  fs::path authority() const { return folder_.path() / "ca.pem"; }
  fs::path folder() const { return folder_.path(); }

  void route(const std::string& path, const Route& route) {
    routes_[path] = route;
    write_routes();
  }
  // A body file in the server's folder, for routes that name it.
  void body_file(const std::string& name, const std::string& bytes) { file_test::write_file(folder_.path() / name, bytes); }

  // The paths asked for so far, in order.
  std::vector<std::string> requests() const {
    std::vector<std::string> paths;
    std::string log = file_test::read_file(folder_.path() / "requests.log");
    for (std::size_t start = 0; start < log.size();) {
      std::size_t end = log.find('\n', start);
      paths.push_back(log.substr(start, end - start));
      start = end + 1;
    }
    return paths;
  }

 private:
  void write_routes() {
    std::string json = "{";
    for (const auto& [path, route] : routes_) {
      if (json.size() > 1) json += ",";
      json += quote(path) + ":{\"status\":" + std::to_string(route.status) + ",\"delay\":" +
              std::to_string(route.delay_seconds);
      json += route.body_file.empty() ? ",\"body\":" + quote(route.body) : ",\"body_file\":" + quote(route.body_file);
      if (route.content_length) {
        json += ",\"length\":" + (route.content_length->empty() ? std::string("null") : quote(*route.content_length));
      }
      if (!route.headers.empty()) {
        json += ",\"headers\":{";
        bool first = true;
        for (const auto& [name, value] : route.headers) {
          json += (first ? "" : ",") + quote(name) + ":" + quote(value);
          first = false;
        }
        json += "}";
      }
      if (!route.ranges.empty()) json += ",\"ranges\":" + quote(route.ranges);
      if (route.pause_after) {
        json += ",\"pause_after\":" + std::to_string(*route.pause_after) + ",\"pause\":" + std::to_string(route.pause_seconds);
      }
      json += "}";
    }
    json += "}";
    // Written beside and renamed, so that the server never reads half a table.
    file_test::write_file(folder_.path() / "routes.part", json);
    fs::rename(folder_.path() / "routes.part", folder_.path() / "routes.json");
  }

  static std::string quote(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
      if (static_cast<unsigned char>(c) < 0x20) {
        out += fmt::format("\\u{:04x}", static_cast<int>(c));
        continue;
      }
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\"";
  }

  file_test::TempDir folder_;
  base::process::Child child_;
  std::string port_;
  std::map<std::string, Route> routes_;
};

}  // namespace https_test
