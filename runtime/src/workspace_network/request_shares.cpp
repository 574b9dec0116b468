/*
 * Counts the sessions served and the requests each one holds, both under one mutex. A session
 * joins for a seat and draws claims from it; seat and claims share one `SeatCounts`, so a claim
 * can still be given back after its seat has left.
 */
#include "workspace_network/request_shares.hpp"

#include <algorithm>
#include <utility>

namespace workspace_network::document_server {

// The caller holds the mutex. With room 32 and least 2, 5 sessions get 6 each, 20 get 2 rather
// than 1, and none counts as one, avoiding a division by zero.
std::size_t RequestShares::Counts::share() const { return std::max(least, room / std::max<std::size_t>(sessions, 1)); }

RequestShares::Claim& RequestShares::Claim::operator=(Claim&& other) noexcept {
  if (this != &other) {
    release();
    seat_ = std::move(other.seat_);
  }
  return *this;
}

void RequestShares::Claim::release() {
  if (!seat_) return;
  {
    std::lock_guard lock(seat_->counts->mutex);
    --seat_->held;
  }
  // Only after unlocking: this may free the last reference to the mutex.
  seat_.reset();
}

RequestShares::Seat& RequestShares::Seat::operator=(Seat&& other) noexcept {
  if (this != &other) {
    leave();
    seat_ = std::move(other.seat_);
  }
  return *this;
}

void RequestShares::Seat::leave() {
  if (!seat_) return;
  {
    std::lock_guard lock(seat_->counts->mutex);
    --seat_->counts->sessions;
  }
  seat_.reset();
}

std::optional<RequestShares::Claim> RequestShares::Seat::claim() {
  if (!seat_) return std::nullopt;
  std::lock_guard lock(seat_->counts->mutex);
  // A join can shrink the share below what is held; new claims then fail until enough are dropped.
  if (seat_->held >= seat_->counts->share()) return std::nullopt;
  ++seat_->held;
  return Claim(seat_);
}

std::size_t RequestShares::Seat::held() const {
  if (!seat_) return 0;
  std::lock_guard lock(seat_->counts->mutex);
  return seat_->held;
}

RequestShares::RequestShares(std::size_t room, std::size_t least) : counts_(std::make_shared<Counts>()) {
  counts_->room = room;
  counts_->least = least;
}

RequestShares::Seat RequestShares::join() {
  {
    std::lock_guard lock(counts_->mutex);
    ++counts_->sessions;
  }
  return Seat(std::make_shared<SeatCounts>(SeatCounts{counts_, 0}));
}

std::size_t RequestShares::share() const {
  std::lock_guard lock(counts_->mutex);
  return counts_->share();
}

}  // namespace workspace_network::document_server
