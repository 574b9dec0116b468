#pragma once
// The room of the host-request channel, shared fairly among the sessions that hand requests to the
// user-interface thread. Each session may hold its share of it: the channel's 32 divided by the
// sessions being served, and never fewer than 2. A request holds one claim on its session's share
// from its hand-over until it is gone (answered, refused or dropped), wherever it waits meanwhile:
// in the channel or among the requests the user-interface thread keeps for a later frame. So a
// viewer that keeps its reads outstanding fills its own share and is refused beyond it, while
// every other session still gets its requests through.
//
// Threads: one value is shared by every session of a host thread and by the user-interface thread,
// which drops the claims with the requests; one mutex, held only to count.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

namespace workspace_network::document_server {

inline constexpr std::size_t request_room = 32;
inline constexpr std::size_t least_request_share = 2;

class RequestShares {
  struct Counts;
  struct SeatCounts;

 public:
  // One request's hold on its session's share; dropping it gives the room back. A default claim
  // holds nothing.
  class Claim {
   public:
    Claim() = default;
    Claim(Claim&&) noexcept = default;
    Claim& operator=(Claim&& other) noexcept;
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    ~Claim() { release(); }

   private:
    friend class RequestShares;
    explicit Claim(std::shared_ptr<SeatCounts> seat) : seat_(std::move(seat)) {}
    void release();
    std::shared_ptr<SeatCounts> seat_;
  };

  // One session's place among the sessions served, for as long as it is served. Its claims may
  // outlive it.
  class Seat {
   public:
    Seat() = default;
    Seat(Seat&&) noexcept = default;
    Seat& operator=(Seat&& other) noexcept;
    Seat(const Seat&) = delete;
    Seat& operator=(const Seat&) = delete;
    ~Seat() { leave(); }

    // One more request within the session's share; none when the share is held in full.
    std::optional<Claim> claim();
    // The session's requests that hold a claim now.
    std::size_t held() const;

   private:
    friend class RequestShares;
    explicit Seat(std::shared_ptr<SeatCounts> seat) : seat_(std::move(seat)) {}
    void leave();
    std::shared_ptr<SeatCounts> seat_;
  };

  explicit RequestShares(std::size_t room = request_room, std::size_t least = least_request_share);

  // A seat for a session that starts being served.
  Seat join();
  // What one session may hold now.
  std::size_t share() const;

 private:
  struct Counts {
    std::mutex mutex;
    std::size_t room = 0;
    std::size_t least = 0;
    std::size_t sessions = 0;
    std::size_t share() const;
  };
  struct SeatCounts {
    std::shared_ptr<Counts> counts;
    std::size_t held = 0;  // under the counts' mutex
  };
  std::shared_ptr<Counts> counts_;
};

}  // namespace workspace_network::document_server
