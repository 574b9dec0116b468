#pragma once
// The record codec of the grant's wire form, for records that carry a grant (the answers of the
// signed exchange hold one under "grant"). It refuses unknown keys, missing keys and repeated keys.

#include "base/json/codec.hpp"
#include "remote_transport/grant.hpp"

BASE_JSON_DECLARED_CODEC(remote_transport::SessionGrantWire);
