/*
 * Builds the two fixed listings, one still loading and one holding only an error message.
 */
#include "git_change_types/git_change_types.hpp"

#include <utility>

namespace git_change_types {

Listing placeholder() {
  Listing listing;
  listing.loading = true;
  return listing;
}

Listing failure(std::string message) {
  Listing listing;
  listing.error = std::move(message);
  return listing;
}

}  // namespace git_change_types
