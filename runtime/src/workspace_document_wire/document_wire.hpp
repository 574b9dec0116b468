#pragma once
// Transfer packets "VLD1": a batch's compact text cut into numbered, checksummed chunks of at most
// 12288 bytes, and the viewer's collector that puts each subscription's delivery together again
// within fixed memory bounds.
//
// Packet layout (big-endian): "VLD1", identifier length n (1..96), identifier, delivery (8),
// total (4), offset (4), SHA-256 of the whole text (32), chunk.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/hash.hpp"
#include "base/result.hpp"
#include "workspace_document_sync/batch.hpp"

namespace workspace_replication::document_wire {

inline constexpr std::size_t chunk_limit = 12288;
inline constexpr std::uint64_t assembly_limit = 67108864;
inline constexpr std::size_t pending_limit = 8;
inline constexpr std::chrono::seconds transfer_lifetime{30};
// Texts of at least this many bytes have their digest taken on a worker thread beside the
// receiving and parsing; smaller ones on the caller's thread.
inline constexpr std::uint64_t digest_beside_from = 1 << 20;
inline constexpr std::uint64_t hash_step = 256 << 10;

using Clock = std::chrono::steady_clock;

bool valid_subscription(std::string_view id);

class Outgoing {
 public:
  static base::Result<Outgoing> make(std::string subscription, std::uint64_t delivery, const documents::Batch& batch);
  // The next packet, or none when every byte has gone out.
  std::optional<std::string> next_packet();

  const std::string& subscription() const { return subscription_; }
  const std::string& bytes() const { return bytes_; }
  std::uint64_t delivery() const { return delivery_; }
  const std::array<std::uint8_t, 32>& digest() const { return digest_; }

 private:
  std::string subscription_;
  std::string bytes_;
  std::uint64_t delivery_ = 0;
  std::array<std::uint8_t, 32> digest_{};
  std::uint64_t offset_ = 0;
};

struct Delivery {
  std::string subscription;
  std::uint64_t delivery = 0;
  std::string digest;  // lower-case hexadecimal
  documents::Batch batch;
};

class Assembly {
 public:
  struct Pending {
    std::string buffer;
    Clock::time_point started;
    std::uint64_t delivery = 0;
    std::uint64_t total = 0;
    std::array<std::uint8_t, 32> digest{};
    // Bytes of `buffer` handed to `hash` so far.
    std::uint64_t hashed = 0;
    // The digest of the bytes so far. A small text's is taken as each chunk lands, while it is
    // still in cache; a large text's on a worker of its own, fed every `hash_step` bytes, which
    // still has the last piece to take while the completed text is parsed. Declared after
    // `buffer`, so that it is dropped (and its worker joined) before the bytes it reads.
    std::unique_ptr<base::Sha256Beside> hash;
  };

  // A refusal, nothing (more chunks are due, or a repeat), or a completed delivery.
  base::Result<std::optional<Delivery>> accept(std::string_view packet, Clock::time_point now);
  std::vector<std::string> expire(Clock::time_point now);
  void remove(const std::string& subscription);

  const std::map<std::string, Pending>& transfers() const { return transfers_; }
  std::uint64_t reserved() const { return reserved_; }

 private:
  std::map<std::string, Pending> transfers_;
  std::uint64_t reserved_ = 0;
};

}  // namespace workspace_replication::document_wire
