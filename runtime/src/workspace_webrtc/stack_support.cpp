#include "workspace_webrtc/stack_support.hpp"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

#include "base/hash.hpp"
#include "base/percent.hpp"
#include "workspace_connection_trace/connection_trace.hpp"

namespace workspace_webrtc {

namespace {

// "host:port" of an address after its scheme, without a query.
std::string_view authority(std::string_view url) {
  url.remove_prefix(url.find(':') + 1);
  if (url.starts_with("//")) url.remove_prefix(2);
  return url;
}

}  // namespace

bool is_relay_url(std::string_view url) { return url.starts_with("turn:") || url.starts_with("turns:"); }

StackServers stack_servers(const workspace_ice::NativeConfig& config) {
  StackServers servers;
  for (const workspace_ice::IceServer& server : config.ice_servers) {
    for (const std::string& url : server.urls) {
      if (url.starts_with("stun:")) {
        std::string_view rest = authority(url);
        rest = rest.substr(0, rest.find('?'));
        const std::string tag = workspace_connection_trace::ConnectionTrace::tag(url);
        if (servers.stun) {
          servers.unused.push_back("stun_server_unused server=" + tag);
          continue;
        }
        servers.stun = "stun://" + std::string(rest);
        if (!server.username.empty() || !server.credential.str().empty()) {
          servers.unused.push_back("stun_credential_unused server=" + tag);
        }
      } else if (is_relay_url(url)) {
        const std::string_view scheme = url.starts_with("turns:") ? "turns://" : "turn://";
        base::SecretText address;
        auto& text = address.buffer();
        text.append(scheme);
        const std::string user = base::percent_encode(server.username, "-._~");
        text.append(user);
        text.push_back(':');
        // Encoded straight into wiped memory: the credential never sits in a plain string.
        for (char c : server.credential.str()) {
          const auto byte = static_cast<unsigned char>(c);
          if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
              c == '-' || c == '.' || c == '_' || c == '~') {
            text.push_back(c);
          } else {
            static constexpr char digits[] = "0123456789ABCDEF";
            text.push_back('%');
            text.push_back(digits[byte >> 4]);
            text.push_back(digits[byte & 15]);
          }
        }
        text.push_back('@');
        text.append(authority(url));
        servers.turn.push_back(std::move(address));
      }
    }
  }
  return servers;
}

std::optional<std::string> certificate_fingerprint(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return std::nullopt;
  std::unique_ptr<X509, decltype(&X509_free)> certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr),
                                                           X509_free);
  if (!certificate) return std::nullopt;
  unsigned char* der = nullptr;
  const int length = i2d_X509(certificate.get(), &der);
  if (length <= 0) return std::nullopt;
  const auto digest = base::sha256(std::string_view(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length)));
  OPENSSL_free(der);
  std::string text;
  static constexpr char digits[] = "0123456789ABCDEF";
  for (std::uint8_t byte : digest) {
    if (!text.empty()) text.push_back(':');
    text.push_back(digits[byte >> 4]);
    text.push_back(digits[byte & 15]);
  }
  return text;
}

}  // namespace workspace_webrtc
