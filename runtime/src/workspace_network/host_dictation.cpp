/*
 * Adapts the dictation peer, which answers in JSON values, to the text interface the document
 * server sends from; each call goes straight to the peer.
 */
#include "workspace_network/host_dictation.hpp"

namespace workspace_network {

namespace {

std::string compact(const base::json::Value& value) {
  // The peer builds only objects of texts, integers, booleans and nulls, which always write.
  return *base::json::to_compact(value);
}

// None stays none rather than becoming the text "null", so the caller can still tell "no message"
// from an answer.
std::optional<std::string> compact(const std::optional<base::json::Value>& value) {
  if (!value) return std::nullopt;
  return compact(*value);
}

}  // namespace

std::string HostDictation::capabilities() { return compact(peer_->capabilities()); }

std::optional<std::string> HostDictation::handle(std::string_view message) { return compact(peer_->handle(message)); }

std::optional<std::string> HostDictation::poll() { return compact(peer_->poll()); }

// `Inputs::dictation` is a plain pointer, so the caller must keep the returned object alive while
// a server uses it.
std::unique_ptr<document_server::Dictation> host_dictation(std::string remote_workspace) {
  return std::make_unique<HostDictation>(std::make_unique<dictation::peer::Peer>(std::move(remote_workspace)));
}

}  // namespace workspace_network
