#include "workspace_document_wire/document_wire.hpp"

#include <algorithm>
#include <cstring>

#include "base/hash.hpp"

namespace workspace_replication::document_wire {

namespace {

constexpr std::string_view magic = "VLD1";
constexpr std::size_t fixed_header = 53;

void put_be(std::string& out, std::uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

std::uint64_t get_be(std::string_view in, std::size_t at, int bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value = (value << 8) | static_cast<unsigned char>(in[at + static_cast<std::size_t>(i)]);
  return value;
}

// Takes the digest of a large text on a worker while the writer is still producing it: the worker
// is started once the text passes `digest_beside_from` bytes and handed each stretch the writer
// reports; before the writer's buffer moves to grow, the worker is let to finish what it holds.
// A small text is hashed once written, on the caller's thread.
class DigestAlong final : public base::json::TextWriter::Watcher {
 public:
  void written(std::string_view text) override {
    if (!hash_) {
      if (text.size() < digest_beside_from) return;
      hash_.emplace("batch digest", true);
    }
    hash_->update(text.substr(handed_));
    handed_ = text.size();
  }
  void moving() override {
    if (hash_) hash_->settle();
  }
  std::array<std::uint8_t, 32> finish(std::string_view text) {
    if (!hash_) return base::sha256(text);
    hash_->update(text.substr(handed_));
    return hash_->finish();
  }

 private:
  std::optional<base::Sha256Beside> hash_;
  std::size_t handed_ = 0;
};

}  // namespace

bool valid_subscription(std::string_view id) {
  return !id.empty() && id.size() <= 96 && std::all_of(id.begin(), id.end(), [](char c) {
    return c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  });
}

base::Result<Outgoing> Outgoing::make(std::string subscription, std::uint64_t delivery, const documents::Batch& batch) {
  if (!valid_subscription(subscription)) return base::fail("Invalid subscription identity");
  Outgoing out;
  // Dropped before `out`, so that its worker is joined before the bytes it reads are freed.
  DigestAlong digest;
  if (!documents::write_batch(out.bytes_, batch, &digest, hash_step)) return base::fail("Cannot encode document batch");
  if (out.bytes_.size() > documents::batch_text_limit) return base::fail("Document batch exceeds memory limit");
  out.subscription_ = std::move(subscription);
  out.delivery_ = delivery;
  out.digest_ = digest.finish(out.bytes_);
  return out;
}

std::optional<std::string> Outgoing::next_packet() {
  if (offset_ == bytes_.size()) return std::nullopt;
  const std::size_t end = std::min<std::uint64_t>(bytes_.size(), offset_ + chunk_limit);
  std::string packet;
  packet.reserve(fixed_header + subscription_.size() + (end - offset_));
  packet += magic;
  packet += static_cast<char>(subscription_.size());
  packet += subscription_;
  put_be(packet, delivery_, 8);
  put_be(packet, bytes_.size(), 4);
  put_be(packet, offset_, 4);
  packet.append(reinterpret_cast<const char*>(digest_.data()), digest_.size());
  packet.append(bytes_, offset_, end - offset_);
  offset_ = end;
  return packet;
}

base::Result<std::optional<Delivery>> Assembly::accept(std::string_view packet, Clock::time_point now) {
  const std::size_t p = packet.size();
  if (p < 5 || packet.substr(0, 4) != magic) return base::fail("Invalid document packet header");
  const std::size_t n = static_cast<unsigned char>(packet[4]);
  if (n < 1 || n > 96 || p < fixed_header + n || !valid_subscription(packet.substr(5, n)))
    return base::fail("Invalid document packet header");
  const std::string id(packet.substr(5, n));
  const std::uint64_t delivery = get_be(packet, 5 + n, 8);
  const std::uint64_t total = get_be(packet, 13 + n, 4);
  const std::uint64_t offset = get_be(packet, 17 + n, 4);
  std::array<std::uint8_t, 32> digest{};
  std::memcpy(digest.data(), packet.data() + 21 + n, digest.size());
  const std::string_view chunk = packet.substr(fixed_header + n);
  if (delivery == 0 || total < 1 || total > documents::batch_text_limit || offset >= total || offset % chunk_limit != 0 ||
      chunk.size() != std::min<std::uint64_t>(total - offset, chunk_limit))
    return base::fail("Invalid document chunk bounds");

  auto found = transfers_.find(id);
  if (found != transfers_.end() && found->second.delivery != delivery) return base::fail("Interleaved document delivery");
  if (offset == 0 && found == transfers_.end()) {
    if (transfers_.size() > pending_limit || reserved_ + total > assembly_limit)
      return base::fail("Document assembly memory limit");
    Pending pending;
    pending.buffer.reserve(total);
    pending.started = now;
    pending.delivery = delivery;
    pending.total = total;
    pending.digest = digest;
    found = transfers_.emplace(id, std::move(pending)).first;
    // Started once the buffer has its place: the worker reads it where it stands.
    found->second.hash = std::make_unique<base::Sha256Beside>("batch digest", total >= digest_beside_from);
    reserved_ += total;
  }
  if (found == transfers_.end()) return base::fail("Missing document start");
  Pending& pending = found->second;
  if (pending.total != total || pending.digest != digest) return base::fail("Document transfer changed");

  const std::uint64_t received = pending.buffer.size();
  if (offset < received) {
    if (offset + chunk.size() <= received && std::string_view(pending.buffer).substr(offset, chunk.size()) == chunk)
      return std::optional<Delivery>();
    return base::fail("Conflicting document chunk");
  }
  if (offset > received) return base::fail("Missing document chunk");
  // The buffer holds room for `total` bytes from the start, so appending never moves the bytes
  // that the digest's worker may be reading.
  pending.buffer.append(chunk);
  const bool complete = pending.buffer.size() == total;
  if (complete || !pending.hash->beside() || pending.buffer.size() - pending.hashed >= hash_step) {
    pending.hash->update(std::string_view(pending.buffer).substr(pending.hashed));
    pending.hashed = pending.buffer.size();
  }
  if (!complete) return std::optional<Delivery>();

  // With a worker the text is parsed while the worker ends the digest; the parsed batch is handed
  // out only once the digest matched.
  std::optional<base::Result<documents::Batch>> batch;
  if (pending.hash->beside()) batch.emplace(documents::read_batch(pending.buffer));
  const auto actual = pending.hash->finish();
  std::string text = std::move(pending.buffer);
  transfers_.erase(found);
  reserved_ -= total;
  if (actual != digest) return base::fail("Document batch digest mismatch");
  if (!batch) batch.emplace(documents::read_batch(text));
  if (!*batch) return base::fail("Invalid document batch JSON");
  return std::optional<Delivery>(
      Delivery{id, delivery, base::to_hex(std::span<const std::uint8_t>(actual)), std::move(**batch)});
}

std::vector<std::string> Assembly::expire(Clock::time_point now) {
  std::vector<std::string> dropped;
  for (auto it = transfers_.begin(); it != transfers_.end();) {
    if (now - it->second.started >= transfer_lifetime) {
      reserved_ -= it->second.total;
      dropped.push_back(it->first);
      it = transfers_.erase(it);
    } else {
      ++it;
    }
  }
  return dropped;
}

void Assembly::remove(const std::string& subscription) {
  auto found = transfers_.find(subscription);
  if (found == transfers_.end()) return;
  reserved_ -= found->second.total;
  transfers_.erase(found);
}

}  // namespace workspace_replication::document_wire
