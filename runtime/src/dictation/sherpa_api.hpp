/*
 * Declares by hand the C structures and function types through which the program talks to a
 * library loaded at run time, so the build needs no header of it. A caller fills an
 * OnlineRecognizerConfig, creates a recognizer from it and opens a stream on that recognizer. It
 * then feeds samples, decodes while the stream is ready and reads the text as JSON. The
 * recognizer, the stream and the JSON string each go back through their own destroy function.
 */
#pragma once
// The part of the sherpa-onnx C API (library version 2.0.3) that the streaming recognizer uses:
// the online recognizer's configuration, laid out exactly as the library reads it, and the
// signatures of the functions looked up in "libsherpa-onnx-c-api.so". Every field the program does
// not set stays zero, which the library reads as its own default.

#include <cstddef>
#include <cstdint>

namespace dictation::sherpa {

struct OnlineTransducerModelConfig {
  const char* encoder;
  const char* decoder;
  const char* joiner;
};

struct OnlineParaformerModelConfig {
  const char* encoder;
  const char* decoder;
};

struct OnlineSingleModelConfig {
  const char* model;
};

// Field order is the contract: inserting, removing or swapping a field shifts what the library
// reads after it. Fourteen 8-byte pointers, nested ones included, take 112 bytes, and three 4-byte
// integers, each padded to 8, take 24, which gives the 136 asserted below.
struct OnlineModelConfig {
  OnlineTransducerModelConfig transducer;
  OnlineParaformerModelConfig paraformer;
  OnlineSingleModelConfig zipformer2_ctc;
  const char* tokens;
  std::int32_t num_threads;
  const char* provider;
  std::int32_t debug;
  const char* model_type;
  const char* modeling_unit;
  const char* bpe_vocab;
  const char* tokens_buf;
  std::int32_t tokens_buf_size;
  OnlineSingleModelConfig nemo_ctc;
  OnlineSingleModelConfig t_one_ctc;
};

struct FeatureConfig {
  std::int32_t sample_rate;
  std::int32_t feature_dim;
};

struct OnlineCtcFstDecoderConfig {
  const char* graph;
  std::int32_t max_active;
};

struct HomophoneReplacerConfig {
  const char* dict_dir;
  const char* lexicon;
  const char* rule_fsts;
};

struct OnlineRecognizerConfig {
  FeatureConfig feat_config;
  OnlineModelConfig model_config;
  const char* decoding_method;
  std::int32_t max_active_paths;
  std::int32_t enable_endpoint;
  float rule1_min_trailing_silence;
  float rule2_min_trailing_silence;
  float rule3_min_utterance_length;
  const char* hotwords_file;
  float hotwords_score;
  OnlineCtcFstDecoderConfig ctc_fst_decoder_config;
  const char* rule_fsts;
  const char* rule_fars;
  float blank_penalty;
  const char* hotwords_buf;
  std::int32_t hotwords_buf_size;
  HomophoneReplacerConfig hr;
};

// The library reads the configuration at these offsets (x86-64).
static_assert(sizeof(OnlineModelConfig) == 136);
// feat_config takes 8 bytes and model_config 136, so this field starts at 144, or 0x90.
static_assert(offsetof(OnlineRecognizerConfig, decoding_method) == 0x90);
static_assert(offsetof(OnlineRecognizerConfig, enable_endpoint) == 0x9c);
static_assert(offsetof(OnlineRecognizerConfig, hotwords_buf_size) == 0xf0);
// hotwords_buf_size ends at 244, padding brings that to 248, and the three pointers of hr add 24.
static_assert(sizeof(OnlineRecognizerConfig) == 272);

// Declared without a body, so the program can hold pointers to these but cannot look inside; the
// library creates and releases them.
struct OnlineRecognizer;
struct OnlineStream;

using GetVersionStr = const char* (*)();
using CreateOnlineRecognizer = const OnlineRecognizer* (*)(const OnlineRecognizerConfig*);
using DestroyOnlineRecognizer = void (*)(const OnlineRecognizer*);
using CreateOnlineStream = const OnlineStream* (*)(const OnlineRecognizer*);
using DestroyOnlineStream = void (*)(const OnlineStream*);
using OnlineStreamAcceptWaveform = void (*)(const OnlineStream*, std::int32_t sample_rate, const float* samples,
                                            std::int32_t n);
using OnlineStreamInputFinished = void (*)(const OnlineStream*);
using IsOnlineStreamReady = std::int32_t (*)(const OnlineRecognizer*, const OnlineStream*);
using DecodeOnlineStream = void (*)(const OnlineRecognizer*, const OnlineStream*);
using GetOnlineStreamResultAsJson = const char* (*)(const OnlineRecognizer*, const OnlineStream*);
using DestroyOnlineStreamResultJson = void (*)(const char*);
using OnlineStreamIsEndpoint = std::int32_t (*)(const OnlineRecognizer*, const OnlineStream*);
using OnlineStreamReset = void (*)(const OnlineRecognizer*, const OnlineStream*);

// The twelve functions, resolved from the loaded library.
struct Api {
  CreateOnlineRecognizer create_recognizer;
  DestroyOnlineRecognizer destroy_recognizer;
  CreateOnlineStream create_stream;
  DestroyOnlineStream destroy_stream;
  OnlineStreamAcceptWaveform accept_waveform;
  // Follows the last accept_waveform of a stream; frames still waiting are then decoded until
  // is_ready returns 0.
  OnlineStreamInputFinished input_finished;
  IsOnlineStreamReady is_ready;
  DecodeOnlineStream decode;
  GetOnlineStreamResultAsJson result_json;
  DestroyOnlineStreamResultJson destroy_result_json;
  OnlineStreamIsEndpoint is_endpoint;
  // Begins a new utterance on the same stream, so the current text has to be read before this
  // call.
  OnlineStreamReset reset;
};

}  // namespace dictation::sherpa
