#pragma once
// The speech model source on a loopback address where nothing listens, beside the update and
// provider sources of the same kind: test programs and the test build's executable hand it to the
// application, so that a model installation fails at once on this machine and never reaches the
// public model host. The release build never uses it.

#include "dictation/model.hpp"

namespace deskloom {

// The released catalogue, downloaded from port 1 of 127.0.0.1.
inline dictation::model::Source offline_speech_source() {
  dictation::model::Source source = dictation::model::release_source();
  source.base_url = "https://127.0.0.1:1";
  return source;
}

}  // namespace deskloom
