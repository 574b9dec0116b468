#pragma once
// The window's browser opener is the runtime's.

#include "base/url_opener.hpp"

namespace gui {

using UrlOpener = base::UrlOpener;

}  // namespace gui
