/*
 * Keeps credential values in the desktop's Secret Service through blocking sd-bus calls.
 * Connecting runs three steps (open the bus, agree on a session key, check the default collection)
 * and hands the connection, session path and key to a store object. Each load, store or delete is
 * then one step: it drops stale messages, looks up the default collection, searches by attributes
 * and acts on the single match, with values encrypted under the session key. Every call in a step
 * draws on the same deadline. Failures travel as a StepFailure kind until classify turns them into
 * a vault error.
 */
#include "platform_credentials/secret_service_store.hpp"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/percent.hpp"
#include "platform_credentials/secret_session_crypto.hpp"

namespace platform_credentials::platform_credentials_linux {
namespace {

constexpr const char* service_name = "org.freedesktop.secrets";
constexpr const char* service_path = "/org/freedesktop/secrets";
constexpr const char* service_interface = "org.freedesktop.Secret.Service";
constexpr const char* collection_interface = "org.freedesktop.Secret.Collection";
constexpr const char* item_interface = "org.freedesktop.Secret.Item";
constexpr const char* prompt_interface = "org.freedesktop.Secret.Prompt";
constexpr const char* properties_interface = "org.freedesktop.DBus.Properties";
constexpr const char* session_algorithm = "dh-ietf1024-sha256-aes128-cbc-pkcs7";
constexpr const char* content_type = "application/octet-stream";
// The secret structure in wire order: session path, initialisation vector, ciphertext, content
// type. append_secret and read_secret must both follow it field by field.
constexpr const char* secret_signature = "oayays";

// Closing drops the connection without waiting to flush it: the service forgets the session (and
// its key) when the connection goes, and a hung peer cannot hold the caller.
struct BusUnref {
  void operator()(sd_bus* bus) const { sd_bus_close_unref(bus); }
};
using Bus = std::unique_ptr<sd_bus, BusUnref>;

struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

struct SlotUnref {
  void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};
using Slot = std::unique_ptr<sd_bus_slot, SlotUnref>;

// Owns what sd_bus_call writes into the error, so the message text stays readable until the
// failure detail has been built from it.
struct BusError {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  ~BusError() { sd_bus_error_free(&error); }
};

// Expects r to be a negative errno, as sd-bus returns it; the sign is turned for strerror.
std::unexpected<StepFailure> malformed(const char* what, int r) {
  return step_failure(StepFailureKind::Malformed, std::string(what) + ": " + std::strerror(-r));
}

// A D-Bus address with the bytes outside the optionally-escaped set written as %XX.
std::string escape_address_value(std::string_view value) { return base::percent_encode(value, "-_/\\.*"); }

// The session bus address as the D-Bus conventions find it; none when it cannot be determined.
std::optional<std::string> session_bus_address() {
  // A variable that is set but empty counts as unset. With no bus address and
  // XDG_RUNTIME_DIR=/run/user/1000 the result is unix:path=/run/user/1000/bus. The directory is
  // escaped because characters such as a comma or a semicolon have a meaning of their own in a
  // D-Bus address; the explicit address is taken as it is, being in that syntax already.
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return std::string(address);
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime)
    return "unix:path=" + escape_address_value(runtime) + "/bus";
  return std::nullopt;
}

// Drops messages that arrived after their step ended (late replies, stray signals) so they
// neither pile up nor reach a later step.
void drain_stale(sd_bus* bus) {
  // The bound keeps a peer that sends without pause from holding the caller here, as this loop
  // does not look at the deadline. An error also just ends the loop; a broken connection then
  // shows up in the next call.
  for (int i = 0; i < 1024; ++i) {
    sd_bus_message* ignored = nullptr;
    const int r = sd_bus_process(bus, &ignored);
    sd_bus_message_unref(ignored);
    if (r <= 0) return;
  }
}

// Waits for the bus to have something to do, up to the step's deadline.
StepResult<void> wait_until_progress(sd_bus* bus, const Deadline& deadline) {
  if (deadline.passed()) return step_failure(StepFailureKind::Elapsed);
  const int r = sd_bus_wait(bus, deadline.left_usec());
  // An interrupted wait counts as progress, and so does one that simply times out. Callers loop,
  // process the bus again and come back here, where the check above ends the step once the
  // deadline has passed.
  if (r < 0 && r != -EINTR) return step_failure(StepFailureKind::Transport, "waiting on the bus failed");
  return {};
}

// One method call to the Secret Service on a given object. It borrows the bus and the three
// strings, so they have to outlive the send; the callers build it as a temporary within a single
// expression.
class Call {
 public:
  Call(sd_bus* bus, const char* path, const char* interface, const char* member)
      : bus_(bus), path_(path), interface_(interface), member_(member) {}

  // Builds the method call; the filler appends the arguments.
  template <class Filler>
  StepResult<Message> send(const Deadline& deadline, Filler&& fill) const {
    sd_bus_message* raw = nullptr;
    int r = sd_bus_message_new_method_call(bus_, &raw, service_name, path_, interface_, member_);
    if (r < 0) return step_failure(StepFailureKind::Transport, "cannot make a method call");
    // Takes ownership before the filler runs, so a failed encoding or a passed deadline frees the
    // message unsent.
    Message call(raw);
    r = fill(call.get());
    if (r < 0) return malformed("cannot encode the call", r);
    if (deadline.passed()) return step_failure(StepFailureKind::Elapsed);
    BusError error;
    sd_bus_message* reply = nullptr;
    // The timeout is the smaller of the per-call limit and what is left of the step. Signals that
    // arrive while this blocks are queued by sd-bus and dispatched by a later sd_bus_process,
    // which perform_prompt relies on.
    r = sd_bus_call(bus_, call.get(), deadline.call_timeout_usec(), &error.error, &reply);
    if (r < 0) {
      // A call cut short by the step's deadline counts as the step running out of time.
      if (r == -ETIMEDOUT && deadline.passed()) return step_failure(StepFailureKind::Elapsed);
      std::string detail = member_;
      detail += ": ";
      // The service's own message is preferred; a failure without one, such as a local error,
      // falls back to the errno text.
      detail += error.error.message ? error.error.message : std::strerror(-r);
      return step_failure(StepFailureKind::Transport, std::move(detail));
    }
    return Message(reply);
  }

  StepResult<Message> send(const Deadline& deadline) const {
    return send(deadline, [](sd_bus_message*) { return 0; });
  }

 private:
  sd_bus* bus_;
  const char* path_;
  const char* interface_;
  const char* member_;
};

StepResult<std::string> read_object_path(sd_bus_message* reply) {
  const char* path = nullptr;
  const int r = sd_bus_message_read(reply, "o", &path);
  if (r < 0) return malformed("the reply is not an object path", r);
  // The pointer refers to memory inside the reply, so the path is copied before the caller lets
  // the message go.
  return std::string(path);
}

// The "Locked" property of a collection or an item.
StepResult<bool> read_locked(sd_bus* bus, const Deadline& deadline, const std::string& path, const char* interface) {
  auto reply = Call(bus, path.c_str(), properties_interface, "Get").send(deadline, [&](sd_bus_message* m) {
    return sd_bus_message_append(m, "ss", interface, "Locked");
  });
  if (!reply) return std::unexpected(reply.error());
  // sd-bus stores a D-Bus boolean in an int, so a bool here would be overwritten past its end.
  int locked = 0;
  int r = sd_bus_message_enter_container(reply->get(), 'v', "b");
  if (r < 0) return malformed("the Locked property is not a boolean", r);
  r = sd_bus_message_read(reply->get(), "b", &locked);
  if (r < 0) return malformed("the Locked property is not a boolean", r);
  return locked != 0;
}

// Turns a locked object into a Locked failure instead of asking the user to unlock it. The answer
// holds for the moment of the read only, so callers check right before they use the object.
StepResult<void> require_unlocked(sd_bus* bus, const Deadline& deadline, const std::string& path,
                                  const char* interface) {
  auto locked = read_locked(bus, deadline, path, interface);
  if (!locked) return std::unexpected(locked.error());
  if (*locked) return step_failure(StepFailureKind::Locked);
  return {};
}

// The path of the default collection, required unlocked.
StepResult<std::string> unlocked_default_collection(sd_bus* bus, const Deadline& deadline) {
  auto reply = Call(bus, service_path, service_interface, "ReadAlias").send(deadline, [](sd_bus_message* m) {
    return sd_bus_message_append(m, "s", "default");
  });
  if (!reply) return std::unexpected(reply.error());
  auto collection = read_object_path(reply->get());
  if (!collection) return collection;
  // The service answers "/" when the alias points to no collection. That becomes a Transport
  // failure, which classify reports as Unavailable.
  if (*collection == "/") return step_failure(StepFailureKind::Transport, "there is no default collection");
  if (auto unlocked = require_unlocked(bus, deadline, *collection, collection_interface); !unlocked)
    return std::unexpected(unlocked.error());
  return collection;
}

// Writes the same three attributes for a search and for a new item; if the two differed, a stored
// item could not be found again. The result follows sd-bus: negative on failure, so it can sit in
// a chain of appends.
int append_attributes(sd_bus_message* m, std::string_view target) {
  int r = sd_bus_message_open_container(m, 'a', "{ss}");
  for (const auto& [name, value] : credential_attributes(target)) {
    // Catches a failed open on the first round and a failed append on the later ones.
    if (r < 0) return r;
    // The views need not end in a null byte, hence the temporary strings. They live until the
    // append returns, and sd-bus has copied the text by then.
    r = sd_bus_message_append(m, "{ss}", std::string(name).c_str(), std::string(value).c_str());
  }
  if (r < 0) return r;
  return sd_bus_message_close_container(m);
}

// The paths of the collection's items whose attributes include all three of the target's.
StepResult<std::vector<std::string>> search(sd_bus* bus, const Deadline& deadline, const std::string& collection,
                                            std::string_view target) {
  auto reply = Call(bus, collection.c_str(), collection_interface, "SearchItems")
                   .send(deadline, [&](sd_bus_message* m) { return append_attributes(m, target); });
  if (!reply) return std::unexpected(reply.error());
  char** paths = nullptr;
  const int r = sd_bus_message_read_strv(reply->get(), &paths);
  if (r < 0) return malformed("the search result is not a list of paths", r);
  std::vector<std::string> items;
  // sd-bus allocates each string and the array itself, and the caller frees both. An empty result
  // may leave the array null, which the loop and the final free accept.
  for (char** p = paths; p && *p; ++p) {
    items.emplace_back(*p);
    std::free(*p);
  }
  std::free(paths);
  return items;
}

// What the Completed signal reported. An empty path does not mean failure by itself: store_step
// requires one, delete_step does not look at it.
struct PromptOutcome {
  bool dismissed = false;
  std::optional<std::string> result_path;  // the result, when it is an object path
};

// Shared between perform_prompt and its two callbacks, which run inside sd_bus_process on the same
// thread, so no lock is needed.
struct PromptWait {
  bool completed = false;
  bool match_failed = false;
  PromptOutcome outcome;
};

int on_prompt_completed(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* wait = static_cast<PromptWait*>(userdata);
  // The first readable signal decides; a repeated one cannot change the outcome.
  if (wait->completed) return 0;
  int dismissed = 0;
  // A signal without the leading boolean is ignored, and the wait goes on until a proper one comes
  // or the step runs out of time.
  if (sd_bus_message_read(m, "b", &dismissed) < 0) return 0;
  wait->completed = true;
  wait->outcome.dismissed = dismissed != 0;
  const char* path = nullptr;
  // A result of another type fails to open as "o" and leaves the path empty, while the prompt
  // still counts as completed.
  if (sd_bus_message_enter_container(m, 'v', "o") >= 0 && sd_bus_message_read(m, "o", &path) >= 0 && path)
    wait->outcome.result_path = path;
  return 0;
}

// Receives the bus's answer to the subscription. A refusal is just noted here, and the loop in
// perform_prompt turns it into a failure.
int on_match_installed(sd_bus_message* m, void* userdata, sd_bus_error*) {
  if (sd_bus_message_is_method_error(m, nullptr)) static_cast<PromptWait*>(userdata)->match_failed = true;
  return 0;
}

// Subscribes to the prompt's Completed signal (from the service that opened our session only),
// shows the prompt with an empty window identifier and waits for the signal inside the step.
StepResult<PromptOutcome> perform_prompt(sd_bus* bus, const Deadline& deadline, const std::string& sender,
                                         const std::string& prompt) {
  // Declared before the slot, so it is destroyed after it: the callbacks hold a pointer to it
  // until the slot is released, on the early returns too.
  PromptWait wait;
  sd_bus_slot* raw_slot = nullptr;
  int r = sd_bus_match_signal_async(bus, &raw_slot, sender.c_str(), prompt.c_str(), prompt_interface, "Completed",
                                    on_prompt_completed, on_match_installed, &wait);
  if (r < 0) return step_failure(StepFailureKind::Transport, "cannot subscribe to the prompt");
  Slot slot(raw_slot);
  // The subscription is sent first. A prompt that completes at once would otherwise emit its
  // signal before anyone listens, and the step would wait for it until the deadline.
  auto shown = Call(bus, prompt.c_str(), prompt_interface, "Prompt").send(deadline, [](sd_bus_message* m) {
    return sd_bus_message_append(m, "s", "");
  });
  if (!shown) return std::unexpected(shown.error());
  for (;;) {
    if (wait.completed) {
      // Dismissal is reported as Locked, the same error as a locked collection, since in both
      // cases the user has not granted access.
      if (wait.outcome.dismissed) return step_failure(StepFailureKind::Locked, "the prompt was dismissed");
      return wait.outcome;
    }
    if (wait.match_failed) return step_failure(StepFailureKind::Transport, "the prompt subscription was refused");
    r = sd_bus_process(bus, nullptr);
    if (r < 0 || sd_bus_is_open(bus) <= 0)
      return step_failure(StepFailureKind::Transport, "the prompt subscription ended before the prompt completed");
    // One call handles a limited piece of work, so the queue is emptied before waiting. The flags
    // are looked at again after each piece, and the loop sleeps only when nothing is pending.
    if (r > 0) continue;
    if (auto waited = wait_until_progress(bus, deadline); !waited) return std::unexpected(waited.error());
  }
}

class SecretServiceStore final : public LinuxSecretStore {
 public:
  SecretServiceStore(Bus bus, std::string service, std::string session, base::SecretBytes key)
      : bus_(std::move(bus)), service_(std::move(service)), session_(std::move(session)), key_(std::move(key)) {}

  VaultResult<std::optional<base::SecretBytes>> load(std::string_view target) const override {
    return finish(block_with_timeout([&](const Deadline& deadline) { return load_step(deadline, target); }));
  }

  VaultStatus store(std::string_view target, std::span<const std::uint8_t> value) const override {
    return finish(block_with_timeout([&](const Deadline& deadline) { return store_step(deadline, target, value); }));
  }

  VaultStatus delete_(std::string_view target) const override {
    return finish(block_with_timeout([&](const Deadline& deadline) { return delete_step(deadline, target); }));
  }

 private:
  template <class T>
  static VaultResult<T> finish(base::Expected<T, DeadlineError<StepFailure>> result) {
    // Operation::Item makes a refused or malformed answer Corrupt here, where connecting would
    // report Unavailable.
    if (!result) return vault_error(classify(result.error(), Operation::Item));
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*result);
    }
  }

  // The one item of the default collection with this target, or none.
  StepResult<std::optional<std::string>> find_item(const Deadline& deadline, std::string_view target) const {
    // Comes first so that late replies or signals from an earlier step that timed out are gone
    // before this one starts.
    drain_stale(bus_.get());
    // The alias is looked up anew in each operation, so a default collection that was changed or
    // locked since connecting is noticed.
    auto collection = unlocked_default_collection(bus_.get(), deadline);
    if (!collection) return std::unexpected(collection.error());
    auto items = search(bus_.get(), deadline, *collection, target);
    if (!items) return std::unexpected(items.error());
    return exactly_one_or_none(std::move(*items));
  }

  // Makes five calls under one deadline when an item exists: alias, collection lock, search, item
  // lock, secret. A missing item is a success with an empty value, not an error.
  StepResult<std::optional<base::SecretBytes>> load_step(const Deadline& deadline, std::string_view target) const {
    auto item = find_item(deadline, target);
    if (!item) return std::unexpected(item.error());
    if (!*item) return std::optional<base::SecretBytes>{};
    // An item has a Locked property of its own, so an unlocked collection is not taken as proof
    // that its secret can be read.
    if (auto unlocked = require_unlocked(bus_.get(), deadline, **item, item_interface); !unlocked)
      return std::unexpected(unlocked.error());
    auto reply = Call(bus_.get(), (*item)->c_str(), item_interface, "GetSecret")
                     .send(deadline, [&](sd_bus_message* m) { return sd_bus_message_append(m, "o", session_.c_str()); });
    if (!reply) return std::unexpected(reply.error());
    auto plaintext = read_secret(reply->get());
    if (!plaintext) return std::unexpected(plaintext.error());
    // A value of exactly max_stored_bytes passes; one byte more is a Refusal, which finish reports
    // as Corrupt.
    if (plaintext->size() > max_stored_bytes)
      return step_failure(StepFailureKind::Refusal, "credential value exceeds the application bound");
    return std::optional<base::SecretBytes>(std::move(*plaintext));
  }

  // Reads and decrypts one secret structure. The array pointers refer to memory inside the reply,
  // so decryption has to happen while the caller still holds the message.
  StepResult<base::SecretBytes> read_secret(sd_bus_message* reply) const {
    int r = sd_bus_message_enter_container(reply, 'r', secret_signature);
    if (r < 0) return malformed("the secret is not a secret structure", r);
    const char* session = nullptr;
    const void* iv = nullptr;
    const void* value = nullptr;
    std::size_t iv_size = 0;
    std::size_t value_size = 0;
    const char* type = nullptr;
    // The fields have to be read in wire order, as each read moves the message's cursor; the first
    // failure stops the chain and leaves its code in r.
    if ((r = sd_bus_message_read(reply, "o", &session)) < 0 ||
        (r = sd_bus_message_read_array(reply, 'y', &iv, &iv_size)) < 0 ||
        (r = sd_bus_message_read_array(reply, 'y', &value, &value_size)) < 0 ||
        (r = sd_bus_message_read(reply, "s", &type)) < 0)
      return malformed("the secret is not a secret structure", r);
    // Checked before decrypting because the cipher works on 16-byte blocks and needs a vector of
    // that size.
    if (iv_size != secret_session::iv_bytes)
      return step_failure(StepFailureKind::Refusal, "the initialisation vector is not 16 bytes");
    auto plaintext = secret_session::decrypt(key_, {static_cast<const std::uint8_t*>(iv), iv_size},
                                             {static_cast<const std::uint8_t*>(value), value_size});
    if (!plaintext) return step_failure(StepFailureKind::Refusal, plaintext.error());
    return std::move(*plaintext);
  }

  // Encrypts under a fresh IV; a failing random source ends the write before anything is sent.
  StepResult<std::pair<std::array<std::uint8_t, secret_session::iv_bytes>, std::vector<std::uint8_t>>> seal(
      std::span<const std::uint8_t> value) const {
    // A new vector for each write matters in CBC mode: under a repeated one, equal values would
    // give equal ciphertexts within a session.
    auto iv = secret_session::fresh_iv();
    if (!iv) return step_failure(StepFailureKind::Transport, iv.error());
    auto ciphertext = secret_session::encrypt(key_, *iv, value);
    if (!ciphertext) return step_failure(StepFailureKind::Refusal, ciphertext.error());
    return std::pair{*iv, std::move(*ciphertext)};
  }

  int append_secret(sd_bus_message* m, const std::array<std::uint8_t, secret_session::iv_bytes>& iv,
                    const std::vector<std::uint8_t>& ciphertext) const {
    int r = sd_bus_message_open_container(m, 'r', secret_signature);
    // From here on a negative r skips the remaining appends, so the first error is the one
    // returned and a half-built structure is not sent, as send stops on it.
    if (r >= 0) r = sd_bus_message_append(m, "o", session_.c_str());
    if (r >= 0) r = sd_bus_message_append_array(m, 'y', iv.data(), iv.size());
    if (r >= 0) r = sd_bus_message_append_array(m, 'y', ciphertext.data(), ciphertext.size());
    if (r >= 0) r = sd_bus_message_append(m, "s", content_type);
    if (r >= 0) r = sd_bus_message_close_container(m);
    return r;
  }

  // Replaces the secret of the one matching item, or creates the item when there is none. Several
  // matches fail before anything is written. Unlike find_item, it keeps the collection path, which
  // CreateItem needs.
  StepResult<void> store_step(const Deadline& deadline, std::string_view target,
                              std::span<const std::uint8_t> value) const {
    drain_stale(bus_.get());
    auto collection = unlocked_default_collection(bus_.get(), deadline);
    if (!collection) return std::unexpected(collection.error());
    auto items = search(bus_.get(), deadline, *collection, target);
    if (!items) return std::unexpected(items.error());
    auto item = exactly_one_or_none(std::move(*items));
    if (!item) return std::unexpected(item.error());
    if (*item) {
      // Checked before sealing, so a locked item ends the step without the value being encrypted
      // or sent.
      if (auto unlocked = require_unlocked(bus_.get(), deadline, **item, item_interface); !unlocked) return unlocked;
      auto sealed = seal(value);
      if (!sealed) return std::unexpected(sealed.error());
      // Changes just the secret; the item's label and attributes stay, so later searches still
      // find it.
      auto replaced = Call(bus_.get(), (*item)->c_str(), item_interface, "SetSecret")
                          .send(deadline, [&](sd_bus_message* m) { return append_secret(m, sealed->first, sealed->second); });
      if (!replaced) return std::unexpected(replaced.error());
      return {};
    }
    auto sealed = seal(value);
    if (!sealed) return std::unexpected(sealed.error());
    auto created = Call(bus_.get(), collection->c_str(), collection_interface, "CreateItem")
                       .send(deadline, [&](sd_bus_message* m) {
                         // The first argument is a dictionary of properties. The label is a plain
                         // string and fits in one append, while the attributes are a dictionary
                         // inside a variant, so their entry is opened and closed by hand.
                         int r = sd_bus_message_open_container(m, 'a', "{sv}");
                         if (r >= 0)
                           r = sd_bus_message_append(m, "{sv}", "org.freedesktop.Secret.Item.Label", "s",
                                                     std::string(item_label).c_str());
                         if (r >= 0) r = sd_bus_message_open_container(m, 'e', "sv");
                         if (r >= 0) r = sd_bus_message_append(m, "s", "org.freedesktop.Secret.Item.Attributes");
                         if (r >= 0) r = sd_bus_message_open_container(m, 'v', "a{ss}");
                         if (r >= 0) r = append_attributes(m, target);
                         // Three containers close from the inside out: the variant, its dictionary
                         // entry, then the property dictionary. The secret that follows is a
                         // separate argument.
                         if (r >= 0) r = sd_bus_message_close_container(m);
                         if (r >= 0) r = sd_bus_message_close_container(m);
                         if (r >= 0) r = sd_bus_message_close_container(m);
                         if (r >= 0) r = append_secret(m, sealed->first, sealed->second);
                         // The replace flag: if an item with the same attributes has appeared
                         // since the search, the service updates it instead of adding a second
                         // one, which later lookups would refuse as ambiguous.
                         if (r >= 0) r = sd_bus_message_append(m, "b", 1);
                         return r;
                       });
    if (!created) return std::unexpected(created.error());
    const char* item_path = nullptr;
    const char* prompt_path = nullptr;
    if (int r = sd_bus_message_read(created->get(), "oo", &item_path, &prompt_path); r < 0)
      return malformed("the creation reply is not two object paths", r);
    // A real item path means the item exists already. With "/" the service first needs the user's
    // consent through the prompt named by the second path.
    if (std::string_view(item_path) != "/") return {};
    auto prompted = perform_prompt(bus_.get(), deadline, service_, prompt_path);
    if (!prompted) return std::unexpected(prompted.error());
    // Without an item path there is no sign that the item was created, so the write is not
    // reported as done.
    if (!prompted->result_path) return step_failure(StepFailureKind::Malformed, "the prompt's result is not a path");
    return {};
  }

  // Finding no item counts as success, so a repeated delete succeeds too. Several matches fail in
  // find_item and none of them is removed.
  StepResult<void> delete_step(const Deadline& deadline, std::string_view target) const {
    auto item = find_item(deadline, target);
    if (!item) return std::unexpected(item.error());
    if (!*item) return {};
    if (auto unlocked = require_unlocked(bus_.get(), deadline, **item, item_interface); !unlocked) return unlocked;
    // Read once more right before the removal: an item that locked since the check is kept.
    if (auto unlocked = require_unlocked(bus_.get(), deadline, **item, item_interface); !unlocked) return unlocked;
    auto removed = Call(bus_.get(), (*item)->c_str(), item_interface, "Delete").send(deadline);
    if (!removed) return std::unexpected(removed.error());
    auto prompt = read_object_path(removed->get());
    if (!prompt) return std::unexpected(prompt.error());
    // Here "/" means that no prompt is needed and the item is gone; any other path has to be
    // prompted before the removal takes effect.
    if (*prompt == "/") return {};
    auto prompted = perform_prompt(bus_.get(), deadline, service_, *prompt);
    if (!prompted) return std::unexpected(prompted.error());
    return {};
  }

  // The store's operations leave the object as it is; only the connection's queues move.
  Bus bus_;
  std::string service_;  // unique bus name of the service that opened the session
  std::string session_;
  base::SecretBytes key_;
};

// Connects without blocking past the deadline: sd_bus_start only begins the connection, and the
// loop drives the authentication and the Hello exchange until the bus is ready. The handle is
// owned from the moment it exists, so each failure closes it.
StepResult<Bus> open_bus(const Deadline& deadline, const std::string& address) {
  sd_bus* raw = nullptr;
  if (sd_bus_new(&raw) < 0) return step_failure(StepFailureKind::Transport, "cannot make a bus connection");
  Bus bus(raw);
  // Marking the connection as a bus client makes sd-bus send Hello, which gives it a unique name.
  // These settings have to come before the start. The default timeout covers calls that bring none
  // of their own, such as the prompt subscription.
  if (sd_bus_set_address(raw, address.c_str()) < 0 || sd_bus_set_bus_client(raw, 1) < 0 ||
      sd_bus_set_method_call_timeout(raw, std::chrono::microseconds(call_timeout).count()) < 0)
    return step_failure(StepFailureKind::Transport, "the session bus address is not usable");
  if (sd_bus_start(raw) < 0) return step_failure(StepFailureKind::Transport, "cannot connect to the session bus");
  for (;;) {
    int r = sd_bus_is_ready(raw);
    if (r > 0) return bus;
    if (r < 0) return step_failure(StepFailureKind::Transport, "the session bus refused the connection");
    r = sd_bus_process(raw, nullptr);
    if (r < 0) return step_failure(StepFailureKind::Transport, "the session bus refused the connection");
    if (r > 0) continue;
    if (auto waited = wait_until_progress(raw, deadline); !waited) return std::unexpected(waited.error());
  }
}

struct OpenedSession {
  std::string service;
  std::string path;
  base::SecretBytes key;
};

// Sends our public key, receives the service's and derives the shared key from both, so the key
// itself does not cross the bus. The pair is local and goes when the function returns.
StepResult<OpenedSession> open_session(sd_bus* bus, const Deadline& deadline) {
  auto pair = secret_session::DhKeyPair::generate();
  if (!pair) return step_failure(StepFailureKind::Refusal, pair.error());
  auto reply = Call(bus, service_path, service_interface, "OpenSession").send(deadline, [&](sd_bus_message* m) {
    int r = sd_bus_message_append(m, "s", session_algorithm);
    if (r >= 0) r = sd_bus_message_open_container(m, 'v', "ay");
    if (r >= 0) r = sd_bus_message_append_array(m, 'y', pair->public_key().data(), pair->public_key().size());
    if (r >= 0) r = sd_bus_message_close_container(m);
    return r;
  });
  if (!reply) return std::unexpected(reply.error());
  const void* peer = nullptr;
  std::size_t peer_size = 0;
  const char* path = nullptr;
  int r = sd_bus_message_enter_container(reply->get(), 'v', "ay");
  if (r >= 0) r = sd_bus_message_read_array(reply->get(), 'y', &peer, &peer_size);
  // Leaves the variant, so that the next read finds the session path behind it.
  if (r >= 0) r = sd_bus_message_exit_container(reply->get());
  if (r >= 0) r = sd_bus_message_read(reply->get(), "o", &path);
  if (r < 0) return malformed("the session reply is not a public key and a path", r);
  // The peer's key is whatever the service sent; if session_key rejects it, connecting fails as
  // Unavailable.
  auto key = pair->session_key({static_cast<const std::uint8_t*>(peer), peer_size});
  if (!key) return step_failure(StepFailureKind::Refusal, key.error());
  // The unique name of the connection that answered, not the well-known service name.
  // perform_prompt matches signals on it, so a prompt's completion is accepted just from the
  // process that holds this session.
  const char* sender = sd_bus_message_get_sender(reply->get());
  if (!sender) return step_failure(StepFailureKind::Transport, "the session reply names no sender");
  // Sender and path point into the reply and are copied into the strings here, before the reply is
  // released.
  return OpenedSession{sender, path, std::move(*key)};
}

}  // namespace

std::uint64_t Deadline::left_usec() const {
  const auto now = Clock::now();
  // Without this check a passed deadline would give a negative count, which the cast would turn
  // into an enormous timeout.
  if (now >= end_) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(end_ - now).count());
}

// With 7 s left in the step a call gets 5000000 microseconds, the per-call limit; with 2 s left it
// gets 2000000; with nothing left it gets 1.
std::uint64_t Deadline::call_timeout_usec() const {
  const auto limit = static_cast<std::uint64_t>(std::chrono::microseconds(call_timeout).count());
  // sd-bus reads 0 as "the default"; one microsecond still times the call out at once.
  return std::max<std::uint64_t>(1, std::min(limit, left_usec()));
}

CredentialVaultError classify(const DeadlineError<StepFailure>& failure, Operation operation) {
  const auto* failed = std::get_if<Failed<StepFailure>>(&failure);
  // The failure is not one the step returned itself, so there is no kind to look at.
  if (!failed) return CredentialVaultError::Unavailable;
  switch (failed->error.kind) {
    case StepFailureKind::Locked: return CredentialVaultError::Locked;
    case StepFailureKind::Refusal:
    case StepFailureKind::Malformed:
      // While connecting, a bad answer says nothing about a stored value, so the service is merely
      // Unavailable. On an item the same answer means that the value cannot be used, hence
      // Corrupt.
      return operation == Operation::Connect ? CredentialVaultError::Unavailable : CredentialVaultError::Corrupt;
    case StepFailureKind::Transport:
    case StepFailureKind::Elapsed: return CredentialVaultError::Unavailable;
  }
  return CredentialVaultError::Unavailable;
}

// Two matches are refused instead of picking the first, since nothing tells which one holds the
// current value. For an item operation the caller sees Corrupt.
StepResult<std::optional<std::string>> exactly_one_or_none(std::vector<std::string> items) {
  if (items.empty()) return std::optional<std::string>{};
  if (items.size() == 1) return std::optional<std::string>(std::move(items.front()));
  return step_failure(StepFailureKind::Refusal, "multiple protected items matched one exact credential target");
}

// Each step has its own deadline, so connecting can take three times the bound of a single one.
// The bus stays owned by this function until the last step succeeds, and an earlier return closes
// it along with the session.
VaultResult<std::unique_ptr<LinuxSecretStore>> SecretServiceStoreFactory::connect() {
  auto address = session_bus_address();
  if (!address) return vault_error(CredentialVaultError::Unavailable);
  auto bus = block_with_timeout([&](const Deadline& deadline) { return open_bus(deadline, *address); });
  if (!bus) return vault_error(classify(bus.error(), Operation::Connect));
  auto session = block_with_timeout([&](const Deadline& deadline) { return open_session(bus->get(), deadline); });
  if (!session) return vault_error(classify(session.error(), Operation::Connect));
  // Just the check matters: a missing or locked default collection fails the connection now
  // instead of at the first load. The path is dropped, as each operation looks it up again.
  auto collection = block_with_timeout([&](const Deadline& deadline) {
    return unlocked_default_collection(bus->get(), deadline);
  });
  if (!collection) return vault_error(classify(collection.error(), Operation::Connect));
  return std::make_unique<SecretServiceStore>(std::move(*bus), std::move(session->service), std::move(session->path),
                                              std::move(session->key));
}

}  // namespace platform_credentials::platform_credentials_linux
