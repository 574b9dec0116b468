#pragma once
// A driver that runs long random sequences of the manager engine's entries the way their callers
// run them, and checks after every step what must always hold:
//
//   - a refused command, decision, room-manager request, field reference or wrapped method leaves
//     the compact bytes of the state exactly as they were;
//   - a change leaves a state that passes the whole-state check and reads back to the same bytes;
//   - "next_id" never falls and no identifier it handed out reaches it;
//   - a task's attempt never falls, and an explicit retry never changes a done or cancelled task;
//   - an agent has at most one delivery in flight (messages riding on its turn aside);
//   - "active" and "busy" follow the phase of every status that has been reduced;
//   - every earlier copy of the state still writes the bytes it wrote when it was taken;
//   - the whole-state check that skips what it shares with the last sound state agrees with the
//     full one.
//
// The choices come from a seeded generator (the property test) or from the bytes of a fuzz input.
// Entries form a table: each has a name, a weight and a function; an entry is one line there.

#include <cstdint>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "manager_state/snapshot.hpp"

namespace engine_driver {

// A small, densely staffed state: workspace 1 with rooms 10 ("Build") and 11 ("Review"), a
// running workspace manager (100) and a running manager of Review (101), workers 200 and 201 in
// Build and 202 in Review; workspace 2 with room 20 and worker 300; three open tasks and one plan.
manager::ManagerSnapshot staffed_rooms();

// Where the driver's choices come from.
class Choices {
 public:
  virtual ~Choices() = default;
  // A number in [0, n); n > 0.
  virtual std::uint64_t below(std::uint64_t n) = 0;
  // False once a byte source has run dry; the driver stops there.
  virtual bool more() const { return true; }
};

class SeededChoices final : public Choices {
 public:
  explicit SeededChoices(std::uint64_t seed) : rng_(seed) {}
  std::uint64_t below(std::uint64_t n) override { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng_); }

 private:
  std::mt19937_64 rng_;
};

// Reads each choice from the next bytes (as many as `n` needs); zero once they are used up.
class ByteChoices final : public Choices {
 public:
  explicit ByteChoices(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::uint64_t below(std::uint64_t n) override;
  bool more() const override { return at_ < bytes_.size(); }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

// What one step did, and what it broke (empty when every check held).
struct StepReport {
  std::string what;
  std::string broken;
};

// The engine, the choices and what the checks remember between steps (manager_engine_driver.cpp).
struct DriverState;

// One entry of the table: one random call of an engine entry, made the way its caller makes it.
struct Entry {
  std::string_view name;
  std::uint32_t weight;
  void (*run)(DriverState&);
};
std::span<const Entry> entries();

class Driver {
 public:
  // `start` must pass the whole-state check. The clock starts at a fixed time and moves on by a
  // random amount every step.
  Driver(Choices& choices, manager::ManagerSnapshot start);
  ~Driver();

  // Runs one entry picked by weight, then every check.
  StepReport step();
  const manager::ManagerSnapshot& state() const;

 private:
  std::unique_ptr<DriverState> state_;
};

}  // namespace engine_driver
