/*
 * Turns a viewer's dictation messages into recordings and builds the replies. A message is parsed
 * into one of four operations, which `handle` passes through `apply`; a handler returns a reply or
 * an error text, and for an error `handle` also cancels the recording the message named. Two
 * optionals carry the state: `upload_` while audio arrives and `running_` once the service has a
 * job to follow. An ordinary recording moves from the first to the second at finish, while a live
 * one holds both from begin to finish. `poll` reports expiry, lost permission and job progress,
 * and clears what has ended.
 */
#include "dictation/peer.hpp"

#include <algorithm>
#include <variant>

#include "base/hash.hpp"
#include "base/json/codec.hpp"
#include "dictation/capture.hpp"
#include "dictation/gpu.hpp"

namespace dictation::peer {

namespace {

// Compared byte for byte before parsing, so a packet with a space after the brace is not taken for
// dictation.
constexpr std::string_view kPrefix = R"({"dictation":)";
constexpr std::string_view kAlreadyInProgress = "A dictation is already in progress on this connection";

struct Begin {
  std::string id;
  Target target;
  std::string language;
  bool live = false;
  std::uint8_t stream_version = 0;
};
struct Chunk {
  std::string id;
  std::uint64_t offset = 0;
  std::string pcm;
};
struct Finish {
  std::string id;
  std::uint64_t bytes = 0;
  std::string sha256;
};
struct Cancel {
  std::string id;
};
using Operation = std::variant<Begin, Chunk, Finish, Cancel>;
struct Envelope {
  Operation dictation;
};

// `live` and `stream_version` may be left out, which gives false and 0, an ordinary upload. A
// member not listed makes the packet malformed.
inline auto json_record(base::json::tag<Begin>) {
  using base::json::field;
  return base::json::record<Begin>(field("id", &Begin::id), field("target", &Begin::target),
                                   field("language", &Begin::language), field("live", &Begin::live).or_default(),
                                   field("stream_version", &Begin::stream_version).or_default())
      .named("Begin")
      .deny_unknown();
}
inline auto json_record(base::json::tag<Chunk>) {
  using base::json::field;
  return base::json::record<Chunk>(field("id", &Chunk::id), field("offset", &Chunk::offset),
                                   field("pcm", &Chunk::pcm))
      .named("Chunk")
      .deny_unknown();
}
inline auto json_record(base::json::tag<Finish>) {
  using base::json::field;
  return base::json::record<Finish>(field("id", &Finish::id), field("bytes", &Finish::bytes),
                                    field("sha256", &Finish::sha256))
      .named("Finish")
      .deny_unknown();
}
inline auto json_record(base::json::tag<Cancel>) {
  using base::json::field;
  return base::json::record<Cancel>(field("id", &Cancel::id)).named("Cancel").deny_unknown();
}
inline auto json_variant(base::json::tag<Operation>) {
  return base::json::tagged<Operation>("op", {"begin", "chunk", "finish", "cancel"});
}
inline auto json_record(base::json::tag<Envelope>) {
  using base::json::field;
  return base::json::record<Envelope>(field("dictation", &Envelope::dictation)).named("Envelope").deny_unknown();
}

const std::string& id_of(const Operation& operation) {
  return std::visit([](const auto& op) -> const std::string& { return op.id; }, operation);
}

// Digits of both cases pass, but ids are compared as plain text later, so the same number in
// capitals names a different recording.
bool valid_identity(std::string_view id) {
  return id.size() == 32 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

bool valid_language(std::string_view language) {
  return language.size() <= 16 &&
         std::all_of(language.begin(), language.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '-'; });
}

template <class Bytes>
void zero(Bytes& bytes) {
  std::fill(bytes.begin(), bytes.end(), typename Bytes::value_type{});
}

// Reads little-endian signed 16-bit samples and scales them to the range from -1.0 to just under
// 1.0. The bytes 00 80 form 0x8000, which is -32768 and gives -1.0; FF 7F gives 32767 / 32768,
// about 0.99997. A trailing odd byte is left out.
std::vector<float> samples_of(std::span<const std::uint8_t> bytes) {
  std::vector<float> samples(bytes.size() / 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const auto sample = static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[2 * i]) |
                                                  static_cast<std::uint16_t>(bytes[2 * i + 1]) << 8);
    samples[i] = static_cast<float>(sample) / 32768.0f;
  }
  return samples;
}

base::Status push(live::Audio& audio, std::span<const std::uint8_t> bytes) {
  std::vector<float> samples = samples_of(bytes);
  base::Status pushed = audio.push(samples);
  zero(samples);
  return pushed;
}

base::json::Value target_value(const Target& target) {
  base::json::Object object;
  object["entity"] = target.entity;
  object["generation"] = target.generation;
  object["input"] = target.input;
  object["workspace"] = target.workspace;
  return object;
}

// Every reply is one member, "dictation_reply", around members written in byte order.
base::json::Value reply(base::json::Object members) {
  base::json::Object outer;
  outer["dictation_reply"] = std::move(members);
  base::json::Value value = std::move(outer);
  base::json::sort_keys(value);
  return value;
}

base::json::Value phase_reply(std::string_view id, std::string_view phase) {
  base::json::Object members;
  members["id"] = id;
  members["phase"] = phase;
  return reply(std::move(members));
}

base::json::Value offset_reply(std::string_view id, std::string_view phase, std::uint64_t offset) {
  base::json::Object members;
  members["id"] = id;
  members["phase"] = phase;
  members["offset"] = offset;
  return reply(std::move(members));
}

}  // namespace

struct Peer::Request {
  Operation operation;
};

base::json::Value error(std::string_view id, std::string_view detail) {
  base::json::Object members;
  members["id"] = id;
  members["phase"] = "error";
  members["detail"] = detail;
  return reply(std::move(members));
}

std::optional<std::string> decode_base64(std::string_view text) {
  // The lenient base reader skips white space and padding inside the text; only the canonical
  // encoding of what it decodes is the text itself.
  if (text.size() % 4 != 0) return std::nullopt;
  // For example, `QUI=` decodes to the two bytes `AB`. If the reader also accepts `QUJ=`, whose
  // last digit carries a stray low bit, encoding again yields `QUI=` and the comparison refuses
  // the text.
  auto decoded = base::base64_decode(text);
  if (!decoded) return std::nullopt;
  std::string again = base::base64_encode(*decoded);
  const bool canonical = again == text;
  zero(again);
  if (!canonical) {
    zero(*decoded);
    return std::nullopt;
  }
  return decoded;
}

Peer::Peer(std::string admitted_workspace) : Peer(std::move(admitted_workspace), global(), base::system_clock()) {}

Peer::Peer(std::string admitted_workspace, std::shared_ptr<Service> service, const base::Clock& clock)
    : service_(std::move(service)), clock_(clock), workspace_(std::move(admitted_workspace)) {}

Peer::~Peer() { cancel(); }

// Readiness is tested first because the preferences hold built-in defaults until the worker has
// loaded the stored ones.
bool Peer::permitted() const {
  if (!service_->ready()) return false;
  const Preferences preferences = service_->preferences();
  return preferences.enabled && preferences.allow_remote;
}

base::json::Value Peer::capabilities() const {
  const Preferences preferences = service_->preferences();
  const bool available = permitted();
  const bool streaming = preferences.engine == "streaming-en";
  base::json::Object members;
  members["id"] = kProtocol;
  members["phase"] = "capabilities";
  members["version"] = 1;
  members["live"] = true;
  members["stream_version"] = 2;
  members["available"] = available;
  members["max_seconds"] = nullptr;
  members["silence_seconds"] = preferences.silence_seconds;
  members["sample_rate"] = 16000;
  // 8192 raw bytes become 2731 groups of four Base64 characters, 10924 in total, which is exactly
  // `kMaxPcmText`.
  members["chunk_bytes"] = kChunkBytes;
  members["mode"] = streaming ? std::string("zipformer-en") : preferences.model;
  members["engine"] = preferences.engine;
  members["backend"] = !streaming && gpu::backend().gpu ? "gpu" : "cpu";
  members["detail"] = available ? "Transcription runs privately on this host"
                                : "On the desktop host, enable Voice, install a speech model, and enable requests "
                                  "from authenticated viewers";
  return reply(std::move(members));
}

// The prefix is tested before the size, so a long message of another kind is left to the owner.
// Until parsing succeeds no id is known, and those error replies carry an empty one.
std::optional<base::json::Value> Peer::handle(std::string_view message) {
  if (!message.starts_with(kPrefix)) return std::nullopt;
  if (message.size() > kMaxMessageBytes) return error("", "Audio packet too large");
  auto envelope = base::json::read<Envelope>(message);
  if (!envelope) return error("", "Malformed dictation packet");
  Request request{std::move(envelope->dictation)};
  const std::string& id = id_of(request.operation);
  if (!valid_identity(id)) return error(id, "Invalid dictation identity");
  auto done = apply(request);
  if (auto* chunk = std::get_if<Chunk>(&request.operation)) zero(chunk->pcm);
  if (done) return std::move(*done);
  // A refused message ends the recording it names; one with another id leaves the current
  // recording alone. `finish` relies on this for live audio: when verification fails it has
  // already dropped `upload_`, while the job still runs under `running_`.
  if (matches(id)) cancel();
  return error(id, done.error());
}

bool Peer::matches(std::string_view id) const {
  return (upload_ && upload_->id == id) || (running_ && running_->id == id);
}

// Permission is asked again for each message, so switching it off takes effect in mid-recording. A
// cancel for an unknown id is still answered with "cancelled", so a viewer may repeat it.
base::Result<base::json::Value> Peer::apply(const Request& request) {
  if (!permitted()) return base::fail("Host dictation disabled or viewer dictation not allowed");
  if (std::holds_alternative<Begin>(request.operation)) return begin(request);
  if (std::holds_alternative<Chunk>(request.operation)) return chunk(request);
  if (std::holds_alternative<Finish>(request.operation)) return finish(request);
  const std::string& id = std::get<Cancel>(request.operation).id;
  if (matches(id)) cancel();
  return phase_reply(id, "cancelled");
}

base::Result<base::json::Value> Peer::begin(const Request& request) {
  const Begin& op = std::get<Begin>(request.operation);
  if (!op.target.valid() || op.target.workspace != workspace_) {
    return base::fail("Dictation target does not belong to this admitted workspace");
  }
  if (!valid_language(op.language)) return base::fail("Invalid preferred language");
  const auto begun = [&](std::uint64_t offset) {
    base::json::Object members;
    members["id"] = op.id;
    members["target"] = target_value(op.target);
    members["phase"] = "recording";
    members["offset"] = offset;
    return reply(std::move(members));
  };
  // A begin repeated with the same id, target, language and live flag counts as a retry and
  // returns the next expected offset, for example 8192 after one full chunk. This must precede the
  // look into `used_`, which already contains the id.
  if (upload_) {
    const bool live = upload_->live_audio != nullptr;
    if (upload_->id == op.id && upload_->target == op.target && upload_->language == op.language && live == op.live) {
      return begun(upload_->next_offset);
    }
    return base::fail(std::string(kAlreadyInProgress));
  }
  if (running_) return base::fail(std::string(kAlreadyInProgress));
  if (used_.size() >= kMaxIdentities || used_.contains(op.id)) {
    return base::fail("Dictation identity already used; start a new recording (reconnect after 256 recordings)");
  }
  // The id is spent before the service is asked, so a begin refused because the host is busy needs
  // a new id next time.
  used_.insert(op.id);

  // Version 2 counts for live audio alone and lifts the 360-second limit, which applies to the
  // other combinations.
  const bool version_2 = op.live && op.stream_version == 2;
  auto reservation = service_->reserve("recording", version_2 ? kNoLimit : kRecordingLimit);
  if (!reservation) return base::fail(reservation.error());
  Upload upload{.id = op.id,
                .job = reservation->job(),
                .target = op.target,
                .language = op.language,
                .last_activity = clock_.now_mono(),
                .stream_version_2 = version_2};
  // A live job is queued at once and reads the shared buffer while chunks arrive, so the
  // reservation leaves with it and `running_` is set during the upload. An ordinary recording
  // keeps the reservation, and with it the service's slot, until `finish` or `cancel`.
  if (op.live) {
    upload.live_audio = std::make_shared<live::Audio>();
    auto job = service_->stream(std::move(*reservation), upload.live_audio, op.language);
    if (!job) return base::fail(job.error());
    running_ = Running{op.id, op.target, *job, ""};
  } else {
    upload.reservation = std::move(*reservation);
  }
  upload_ = std::move(upload);
  return begun(0);
}

base::Result<base::json::Value> Peer::chunk(const Request& request) {
  const Chunk& op = std::get<Chunk>(request.operation);
  if (!upload_) return base::fail("No audio upload for this recording");
  if (upload_->id != op.id) return base::fail("Audio upload identity changed");
  Upload& upload = *upload_;
  if (auto go_on = upload.job->check(); !go_on) return base::fail(go_on.error());
  if (op.pcm.size() > kMaxPcmText) return base::fail("Audio chunk too large");
  auto decoded = decode_base64(op.pcm);
  if (!decoded) return base::fail("Invalid audio encoding");
  std::vector<std::uint8_t> bytes(decoded->begin(), decoded->end());
  zero(*decoded);
  struct Wipe {
    std::vector<std::uint8_t>& bytes;
    ~Wipe() { zero(bytes); }
  } wipe{bytes};

  if (upload.stream_version_2) {
    // An offset other than the next one is accepted just for a resend of the last chunk. With
    // `next_offset` at 16384, the same 8192 bytes at offset 8192 are acknowledged with 16384 and
    // not pushed twice. Testing `<=` first keeps the unsigned subtraction from wrapping.
    if (op.offset != upload.next_offset) {
      const bool repeat = op.offset <= upload.next_offset && upload.next_offset - op.offset == bytes.size() &&
                          bytes == upload.received;
      if (!repeat) return base::fail("Audio offset conflict");
    } else {
      if (bytes.empty() || bytes.size() % 2 != 0) return base::fail("Invalid PCM chunk");
      if (auto pushed = push(*upload.live_audio, bytes); !pushed) return base::fail(pushed.error());
      upload.next_offset += bytes.size();
      // The old chunk is overwritten first, since the assignment may move to new storage and free
      // the old as it is.
      zero(upload.received);
      upload.received = bytes;
    }
  } else {
    // Here the whole recording is kept. The size before the append shows which bytes are new, so a
    // chunk that adds nothing is acknowledged without being pushed again.
    const std::size_t before = upload.received.size();
    if (auto placed = capture::append_pcm(upload.received, op.offset, bytes); !placed) {
      return base::fail(placed.error());
    }
    if (upload.live_audio && upload.received.size() > before) {
      const auto added = std::span(upload.received).subspan(before);
      if (auto pushed = push(*upload.live_audio, added); !pushed) return base::fail(pushed.error());
    }
    upload.next_offset = upload.received.size();
  }
  upload.last_activity = clock_.now_mono();
  return offset_reply(op.id, "uploading", upload.next_offset);
}

void Peer::discard(Upload& upload) {
  zero(upload.received);
  upload.reservation.reset();
}

base::Result<base::json::Value> Peer::finish(const Request& request) {
  const Finish& op = std::get<Finish>(request.operation);
  // A repeated finish gets the first one's answer for as long as the job is followed.
  if (running_ && running_->id == op.id && !upload_) return phase_reply(op.id, "transcribing");
  if (!upload_) return base::fail("No recording to transcribe");
  if (upload_->id != op.id) return base::fail("Recording identity changed");
  // Moving out of an optional leaves it engaged, so the reset is needed. Each return below leaves
  // the Peer without an upload.
  Upload upload = std::move(*upload_);
  upload_.reset();
  if (auto go_on = upload.job->check(); !go_on) {
    discard(upload);
    return base::fail(go_on.error());
  }
  // The full recording is not held for this version, so the byte total is compared and no digest
  // is computed.
  if (upload.stream_version_2) {
    if (op.bytes != upload.next_offset) {
      upload.job->cancel();
      discard(upload);
      return base::fail("Audio offset conflict");
    }
    upload.live_audio->finish(std::nullopt);
    discard(upload);
    return phase_reply(op.id, "transcribing");
  }
  const std::size_t total = upload.received.size();
  // The digest comes last, after the cheap size tests have passed. At 16000 two-byte samples a
  // second, the minimum of 8000 bytes is a quarter of a second.
  const bool verified = op.bytes >= kMinRecordingBytes && op.bytes <= capture::kMaxUploadBytes && op.bytes == total &&
                        op.sha256 == base::sha256_hex(std::string_view(
                                         reinterpret_cast<const char*>(upload.received.data()), total));
  if (!verified) {
    discard(upload);
    return base::fail("Audio verification failed or the recording was too short");
  }
  if (upload.live_audio) {
    upload.live_audio->finish(std::nullopt);
    discard(upload);
    return phase_reply(op.id, "transcribing");
  }
  // The samples must be made before the bytes are wiped. They and the reservation then pass to the
  // service.
  std::vector<float> samples = samples_of(upload.received);
  zero(upload.received);
  auto job = service_->transcribe(std::move(*upload.reservation), std::move(samples), upload.language);
  upload.reservation.reset();
  if (!job) return base::fail(job.error());
  running_ = Running{op.id, upload.target, *job, ""};
  return phase_reply(op.id, "transcribing");
}

// Does nothing when there is no recording, so it may be repeated. For a live recording both
// optionals refer to the same job.
void Peer::cancel() {
  if (upload_) {
    Upload upload = std::move(*upload_);
    upload_.reset();
    upload.job->cancel();
    zero(upload.received);
    upload.reservation.reset();
  }
  if (running_) {
    running_->job->cancel();
    running_.reset();
  }
}

std::optional<base::json::Value> Peer::poll() {
  // The idle limit applies while audio is being uploaded; after `finish` there is no `upload_`,
  // and the wait for text is not measured here.
  if (upload_ && (clock_.now_mono() - upload_->last_activity > kIdleLimit || !upload_->job->check())) {
    const std::string id = upload_->id;
    cancel();
    return error(id, "Recording/upload expired; current draft kept");
  }
  if (!permitted()) {
    if (!upload_ && !running_) return std::nullopt;
    const std::string id = upload_ ? upload_->id : running_->id;
    cancel();
    return error(id, "Host dictation disabled");
  }
  if (!running_) return std::nullopt;
  return follow();
}

// Reports a phase when it changes, or whenever there is new text; a change of message alone sends
// nothing.
std::optional<base::json::Value> Peer::follow() {
  Running& running = *running_;
  Status status = running.job->status();
  // The error status is made locally, so this same turn reports it and ends the recording below
  // without waiting for the worker.
  if (!running.job->check() && status.busy()) {
    running.job->cancel();
    status = Status::at("error", "Transcription timed out");
  }
  std::optional<std::string> text = running.job->take_text();
  if (status.phase == running.last_phase && !text) return std::nullopt;
  running.last_phase = status.phase;

  base::json::Object members;
  members["id"] = running.id;
  members["target"] = target_value(running.target);
  members["phase"] = status.phase;
  members["detail"] = status.message;
  if (text) members["text"] = *text;
  else members["text"] = nullptr;
  base::json::Value progress = reply(std::move(members));
  // A job that is no longer busy has ended: "done", "error", "cancelled", or "ready" when it
  // recognised nothing, which would otherwise hold the connection's one recording for ever.
  if (!status.busy()) {
    // `running` refers into `running_`, so the reply had to be complete before this reset. A live
    // job can end while audio still arrives; its upload then has no reader and is cancelled too.
    running_.reset();
    if (upload_) cancel();
  }
  return progress;
}

}  // namespace dictation::peer
