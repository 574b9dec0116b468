#pragma once
// Reading JSON that carries secrets (tokens, keys): the document and the reader's own stack are
// built in a WipingResource, whose blocks are overwritten with zeros before they are freed, so
// no copy of a secret is left behind in freed memory.

#include <boost/json/memory_resource.hpp>
#include <boost/json/storage_ptr.hpp>

#include "base/json/json.hpp"

namespace base::json {

// Values built in it must not outlive it.
class WipingResource final : public boost::json::memory_resource {
 private:
  void* do_allocate(std::size_t bytes, std::size_t align) override;
  void do_deallocate(void* p, std::size_t bytes, std::size_t align) override;
  bool do_is_equal(const boost::json::memory_resource& other) const noexcept override { return this == &other; }
};

// The strict reader of json.hpp, building the value in the given memory.
Result<Value> parse(std::string_view text, const ReadLimits& limits, boost::json::storage_ptr storage);

}  // namespace base::json
