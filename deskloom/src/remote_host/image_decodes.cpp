/*
 * Hands image documents to the viewer's frame without making it wait. Each call to take first
 * collects finished results from the channel, then answers from the entries or starts a worker. An
 * entry goes in empty when its decode starts, is filled on collection and is dropped once enough
 * later ones have finished.
 */
#include "remote_host/image_decodes.hpp"

#include <utility>

#include "base/diag.hpp"
#include "image_read/image_read.hpp"

namespace remote_host {

namespace {

base::json::Value viewer_document(const std::string& asked, image_read::Confined file) {
  base::json::Value document = image_read::viewer_document(asked, std::move(file));
  // Every document a viewer receives has its members in key order.
  base::json::sort_keys(document);
  return document;
}

}  // namespace

ImageDecodes::ImageDecodes() {
  auto [sender, receiver] = base::unbounded<Finished>();
  done_sender_ = std::move(sender);
  done_ = std::move(receiver);
}

ImageDecodes::~ImageDecodes() { workers_.join_all(); }

void ImageDecodes::collect() {
  while (true) {
    auto finished = done_.try_recv();
    if (!finished) break;
    --running_;
    auto entry = entries_.find(finished->key);
    if (entry == entries_.end()) continue;
    entry->second = std::move(finished->document);
    order_.emplace(++serial_, finished->key);
    // Only finished documents are in order_, so an entry still being decoded is never evicted.
    while (order_.size() > kept) {
      entries_.erase(order_.begin()->second);
      order_.erase(order_.begin());
    }
  }
}

std::optional<base::json::Value> ImageDecodes::take(const std::string& asked, image_read::Confined file,
                                                    std::uint64_t stamp, const Decode& decode) {
  collect();
  Key key{asked, file.path.string(), stamp};
  // An entry still being decoded returns its empty value here, so repeated calls do not start a
  // second worker.
  if (auto found = entries_.find(key); found != entries_.end()) return found->second;
  if (running_ >= running_limit) return std::nullopt;
  auto started = workers_.start("image-document", [decode = decode ? decode : Decode(viewer_document), key, asked,
                                                   file = std::move(file), sender = done_sender_]() mutable {
    base::ignore(sender.send(Finished{std::move(key), decode(asked, std::move(file))}));
  });
  if (!started) {
    base::diag::emitf("remote host: image decode did not start: {}", started.error());
    return std::nullopt;
  }
  ++running_;
  // Entered only after the worker has started; a failed start leaves no entry, so the next call
  // tries again.
  entries_.emplace(std::move(key), std::nullopt);
  return std::nullopt;
}

}  // namespace remote_host
