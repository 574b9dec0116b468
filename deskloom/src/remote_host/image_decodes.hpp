#pragma once
// The image documents' decodes, off the frame: an image a viewer asks for is decoded and shrunk
// on a worker, and the frame that serves the viewer takes the finished document in a later frame.
// A decode is known by the path the viewer asked for, the file it resolved to and the file's stamp,
// so a file that changed is decoded again and an unchanged one never twice while it is kept.
//
// Threads: the user-interface thread owns this object; each decode runs on a joined worker that
// reads only its own copies and reports over a channel, which `take` drains without waiting.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>

#include "base/channel.hpp"
#include "base/json/json.hpp"
#include "base/worker.hpp"
#include "image_read/image_read.hpp"

namespace remote_host {

class ImageDecodes {
 public:
  // Makes the document of the file from its descriptor; runs on a worker.
  using Decode = std::function<base::json::Value(const std::string& asked, image_read::Confined file)>;

  // At most this many decodes run at once; the documents of at most `kept` finished ones are kept.
  static constexpr std::size_t running_limit = 2;
  static constexpr std::size_t kept = 16;

  ImageDecodes();
  ImageDecodes(ImageDecodes&&) = delete;
  ~ImageDecodes();

  // The document of the file as it is at `stamp`, once a worker has made it; none while it is
  // being made, in which case its decode is started with the file's descriptor (or waits for a
  // free worker, and the next call brings a fresh one). No `decode`: the image reader's viewer
  // document, its members in key order.
  std::optional<base::json::Value> take(const std::string& asked, image_read::Confined file, std::uint64_t stamp,
                                        const Decode& decode = {});
  // Decodes still running.
  std::size_t running() const { return running_; }

 private:
  using Key = std::tuple<std::string, std::string, std::uint64_t>;
  struct Finished {
    Key key;
    base::json::Value document;
  };

  void collect();

  // A key without a document is being decoded; `order` is the finishing order, oldest first.
  std::map<Key, std::optional<base::json::Value>> entries_;
  std::map<std::uint64_t, Key> order_;
  std::uint64_t serial_ = 0;
  std::size_t running_ = 0;
  base::Sender<Finished> done_sender_;
  base::Receiver<Finished> done_;
  base::WorkerGroup workers_;
};

}  // namespace remote_host
