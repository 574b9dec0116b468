#include "image_tools/image_tools.hpp"

#include <memory>

#include "base/worker.hpp"
#include "image_read/image_read.hpp"

namespace image_tools {

namespace {

// One taken slot, given back exactly once: when the worker ends, however it ends, or when its
// thread never starts and the unstarted body is dropped.
class Slot {
 public:
  Slot() = default;
  Slot(Slot&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  Slot& operator=(Slot&&) = delete;
  ~Slot() {
    if (held_) ACTIVE.fetch_sub(1, std::memory_order_acq_rel);
  }
  static std::optional<Slot> take() {
    unsigned seen = ACTIVE.load(std::memory_order_acquire);
    while (seen < max_reads) {
      if (ACTIVE.compare_exchange_weak(seen, seen + 1, std::memory_order_acq_rel)) {
        Slot slot;
        slot.held_ = true;
        return slot;
      }
    }
    return std::nullopt;
  }

 private:
  bool held_ = false;
};

using Sender = base::OneshotSender<local_tools::OwnerReply>;

}  // namespace

local_tools::OwnerReply reply(const base::Result<base::json::Value>& result) {
  local_tools::OwnerReply answer;
  if (result) {
    answer.class_ = "applied";
    answer.total_bytes = base::json::to_compact(*result).value_or("").size();
    answer.result = *result;
  } else {
    answer.class_ = "failed";
    answer.total_bytes = result.error().size();
    answer.body = result.error();
  }
  return answer;
}

void dispatch(base::WorkerGroup& workers, std::filesystem::path workspace, base::json::Value arguments,
              Sender reply_to) {
  std::optional<Slot> slot = Slot::take();
  if (!slot) {
    // A refused call takes no slot; the agent may retry.
    base::ignore(reply_to.send(reply(base::fail("Two image reads are already running; retry after they finish"))));
    return;
  }
  // Shared so that the refusal can still be sent when the thread never starts.
  auto sender = std::make_shared<Sender>(std::move(reply_to));
  auto started = workers.start(
      worker_name,
      [](std::filesystem::path folder, base::json::Value given, std::shared_ptr<Sender> to, Slot held) {
        auto outcome = image_read::read(folder, image_read::preview_directory(), given);
        // A bridge that stopped waiting has closed its end: the answer has nobody to reach.
        base::ignore(to->send(reply(outcome)));
        (void)held;
      },
      std::move(workspace), std::move(arguments), sender, std::move(*slot));
  if (!started) base::ignore(sender->send(reply(base::fail("Could not start image reader: " + started.error()))));
}

}  // namespace image_tools
