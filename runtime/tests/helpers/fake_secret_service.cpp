// A scripted Secret Service for the cases a real keyring will not play: it owns
// "org.freedesktop.secrets" on the session bus named by DBUS_SESSION_BUS_ADDRESS and speaks the
// real wire format, with encrypted sessions ("dh-ietf1024-sha256-aes128-cbc-pkcs7" only).
//
// It writes "ready" to standard output once it owns the name, then "call <Member>" for every
// method call it receives. Each line "rule TEXT" on its standard input adds a rule as --rule does
// and is answered "ok"; the fake ends when its standard input closes.
//
// Options:
//   --no-default-alias         the alias "default" reads as "/"
//   --locked-collection        the collection reports Locked
//   --locked-item              every item reports Locked
//   --create-prompt=MODE       CreateItem answers with a prompt that completes with the item's
//                              path (path), with a text (text), is dismissed (dismiss) or never
//                              completes (never)
//   --delete-prompt=MODE       Delete answers with a prompt: complete, dismiss or never
//   --secret-size=N            GetSecret answers a secret of N bytes instead of the stored one
//   --iv-size=N                GetSecret answers an initialisation vector of N bytes
//   --rule=MEMBER:ACTION[:N]   for the first N calls (all when N is left out) of MEMBER ("*" for
//                              every member): delay=MS answers after MS milliseconds, never does
//                              not answer, wrong-signature answers a body of the wrong type,
//                              answer answers as usual (it only counts calls), locks-item
//                              answers as usual, after which every item reports Locked

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret_bytes.hpp"
#include "platform_credentials/secret_session_crypto.hpp"
#include "../support/wait_until.hpp"

namespace {

namespace crypto = platform_credentials::platform_credentials_linux::secret_session;

// Plays the service side of the secret protocol on one thread, with a single event loop feeding
// two callbacks: on_call for bus messages and on_stdin for new rules. on_call picks the first rule
// that still applies to a call, then a branch or handler for that member reads the message,
// changes the shared `service` state and builds a reply. Successful replies go through answer,
// which sends, delays or drops them as the rule says, while errors go out at once. A session has
// to be opened before a secret can be read or stored, because its key encrypts the secret both
// ways. Where prompts are switched on, CreateItem and Delete only park their work, and a later
// Prompt call finishes it.
constexpr const char* collection_path = "/org/freedesktop/secrets/collection/fake";

struct Rule {
  std::string member;
  std::string action;
  int delay_ms = 0;
  // Calls this rule still covers: a positive count goes down with each match, 0 means used up, and
  // a negative value means no limit.
  int remaining = -1;
};

struct Item {
  std::string label;
  std::map<std::string, std::string> attributes;
  base::SecretBytes secret;
};

// A CreateItem request that waits for its prompt. The secret is already decrypted here, so
// finishing the creation no longer needs the session it came through.
struct PendingCreation {
  Item item;
  bool replace = false;
};

// The whole state of the fake. Both callbacks run on the one event loop, so nothing here needs a
// lock.
struct Service {
  sd_bus* bus = nullptr;
  sd_event* event = nullptr;
  bool no_default_alias = false;
  bool locked_collection = false;
  bool locked_item = false;
  std::string create_prompt;
  std::string delete_prompt;
  // An unset value means the real size is used. That differs from 0, which asks for an empty
  // secret.
  std::optional<std::size_t> secret_size;
  std::optional<std::size_t> iv_size;
  std::vector<Rule> rules;

  // Keyed by the session's object path, which clients send along with each secret. An entry lives
  // from OpenSession until Close.
  std::map<std::string, base::SecretBytes> sessions;  // path -> key
  std::map<std::string, Item> items;                  // path -> item
  // Keyed by prompt path. on_prompt takes an entry out when it runs the prompt, so a prompt has
  // its effect at most once.
  std::map<std::string, PendingCreation> creation_prompts;
  std::map<std::string, std::string> deletion_prompts;  // prompt -> item
  int next_id = 1;
};

Service service;

// Flushes after each line because standard output is usually buffered when it is a pipe, and a
// reader waiting for the line would otherwise not see it in time.
void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Sessions, items and prompts share one counter, so no number is used twice: a first session
// ending in "s1" may be followed by an item ending in "i2" and a prompt ending in "p3".
std::string new_path(const std::string& prefix) { return prefix + std::to_string(service.next_id++); }

// Returns the first rule in order of addition that matches and has calls left, and uses up one of
// its calls. Rules for one member therefore form a sequence: with "Get:answer:2" followed by
// "Get:never", two Get calls are answered and the third falls through to the second rule. Call it
// once per message, since each call counts. The pointer refers into the `rules` vector, so it must
// not be kept after another rule is added.
Rule* rule_for(std::string_view member) {
  for (Rule& rule : service.rules) {
    if (rule.remaining == 0) continue;
    if (rule.member != "*" && rule.member != member) continue;
    if (rule.remaining > 0) --rule.remaining;
    return &rule;
  }
  return nullptr;
}

// Timer callback for a delayed reply. It takes over the message reference that answer left in
// `userdata` and releases it after sending.
int send_later(sd_event_source*, uint64_t, void* userdata) {
  sd_bus_message* reply = static_cast<sd_bus_message*>(userdata);
  sd_bus_send(service.bus, reply, nullptr);
  sd_bus_message_unref(reply);
  return 0;
}

// Sends the reply, or holds it back as the call's rule says.
void answer(sd_bus_message* call, sd_bus_message* reply, Rule* rule) {
  if (rule && rule->action == "never") {
    sd_bus_message_unref(reply);
    return;
  }
  if (rule && rule->action == "delay") {
    uint64_t now = 0;
    sd_event_now(service.event, CLOCK_MONOTONIC, &now);
    // The loop counts in microseconds, so a delay of 200 ms adds 200000. An accuracy of 0 selects
    // the library's default, which lets the timer fire somewhat after the deadline but not before
    // it. The loop keeps serving other calls in the meantime, so replies can leave in a different
    // order than their calls came in.
    sd_event_add_time(service.event, nullptr, CLOCK_MONOTONIC, now + uint64_t(rule->delay_ms) * 1000, 0, send_later,
                      reply);
    return;
  }
  sd_bus_send(service.bus, reply, nullptr);
  sd_bus_message_unref(reply);
}

// The caller owns the returned message and hands it on to answer, which releases it.
sd_bus_message* method_return(sd_bus_message* call) {
  sd_bus_message* reply = nullptr;
  sd_bus_message_new_method_return(call, &reply);
  return reply;
}

// Sends the error directly, without going through answer, so a "delay" or "never" rule does not
// hold it back. Returning 1 tells sd-bus that the message has been handled.
int error_reply(sd_bus_message* call, const char* name, const char* text) {
  const sd_bus_error error = SD_BUS_ERROR_MAKE_CONST(name, text);
  sd_bus_reply_method_error(call, &error);
  return 1;
}

// Tests for a subset: the item may have more attributes than were asked for, but each wanted one
// must be there with the same value. An empty `wanted` matches every item.
bool item_matches(const Item& item, const std::map<std::string, std::string>& wanted) {
  for (const auto& [name, value] : wanted) {
    auto found = item.attributes.find(name);
    if (found == item.attributes.end() || found->second != value) return false;
  }
  return true;
}

// Expects the read position at an "a{ss}" array and leaves it just behind. Names and values are
// copied into the map because the pointers belong to the message. If a name occurs twice, the
// later value wins. A negative result is the sd-bus error.
int read_attributes(sd_bus_message* m, std::map<std::string, std::string>& out) {
  int r = sd_bus_message_enter_container(m, 'a', "{ss}");
  if (r < 0) return r;
  const char* name = nullptr;
  const char* value = nullptr;
  while ((r = sd_bus_message_read(m, "{ss}", &name, &value)) > 0) out[name] = value;
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
}

// Reads a secret structure and decrypts it with its session's key.
std::optional<base::SecretBytes> read_secret(sd_bus_message* m) {
  const char* session = nullptr;
  const void* iv = nullptr;
  const void* value = nullptr;
  std::size_t iv_size = 0;
  std::size_t value_size = 0;
  const char* type = nullptr;
  // The fields are session path, initialisation vector, encrypted value and content type, and they
  // have to be read in that order. Leaving the structure at the end matters to CreateItem, which
  // reads its replace flag right after it. The pointers stay owned by the message.
  if (sd_bus_message_enter_container(m, 'r', "oayays") < 0 || sd_bus_message_read(m, "o", &session) < 0 ||
      sd_bus_message_read_array(m, 'y', &iv, &iv_size) < 0 ||
      sd_bus_message_read_array(m, 'y', &value, &value_size) < 0 || sd_bus_message_read(m, "s", &type) < 0 ||
      sd_bus_message_exit_container(m) < 0)
    return std::nullopt;
  auto key = service.sessions.find(session);
  // A secret is refused when its session is unknown or already closed, or when its content type
  // differs from the one GetSecret sends.
  if (key == service.sessions.end() || std::string_view(type) != "application/octet-stream") return std::nullopt;
  auto plain = crypto::decrypt(key->second, {static_cast<const std::uint8_t*>(iv), iv_size},
                               {static_cast<const std::uint8_t*>(value), value_size});
  if (!plain) return std::nullopt;
  return std::move(*plain);
}

// Sends the signal from the prompt's own object path, by which a client can tell its prompts
// apart. `type` must be a signature that takes one string, such as "s" or "o", because `result` is
// passed as a C string.
void emit_completed(const std::string& prompt, bool dismissed, const char* type, const char* result) {
  sd_bus_message* signal = nullptr;
  sd_bus_message_new_signal(service.bus, &signal, prompt.c_str(), "org.freedesktop.Secret.Prompt", "Completed");
  sd_bus_message_append(signal, "b", dismissed);
  sd_bus_message_append(signal, "v", type, result);
  sd_bus_send(service.bus, signal, nullptr);
  sd_bus_message_unref(signal);
}

std::string store_item(Item item, bool replace) {
  // Replacing needs exactly equal attributes, unlike the subset test of a search. An item with
  // {a=1, b=2} is not replaced by a new one with {a=1}, which gets its own path instead. On a
  // match the secret changes and the old path is returned.
  if (replace) {
    for (auto& [path, existing] : service.items) {
      if (existing.attributes == item.attributes) {
        existing.secret = std::move(item.secret);
        return path;
      }
    }
  }
  std::string path = new_path(std::string(collection_path) + "/i");
  service.items.emplace(path, std::move(item));
  return path;
}

int on_open_session(sd_bus_message* m, Rule* rule) {
  const char* algorithm = nullptr;
  if (sd_bus_message_read(m, "s", &algorithm) < 0 ||
      std::string_view(algorithm) != "dh-ietf1024-sha256-aes128-cbc-pkcs7")
    return error_reply(m, "org.freedesktop.DBus.Error.NotSupported", "algorithm not supported");
  const void* peer = nullptr;
  std::size_t peer_size = 0;
  if (sd_bus_message_enter_container(m, 'v', "ay") < 0 || sd_bus_message_read_array(m, 'y', &peer, &peer_size) < 0)
    return error_reply(m, "org.freedesktop.DBus.Error.InvalidArgs", "bad input");
  // Each session gets a fresh key pair. The shared key is derived from the client's public value,
  // and the client needs our public value from the reply to reach the same key.
  auto pair = crypto::DhKeyPair::generate();
  if (!pair) return error_reply(m, "org.freedesktop.DBus.Error.Failed", "no key");
  auto key = pair->session_key({static_cast<const std::uint8_t*>(peer), peer_size});
  if (!key) return error_reply(m, "org.freedesktop.DBus.Error.InvalidArgs", "bad key");
  std::string path = new_path("/org/freedesktop/secrets/session/s");
  // The session is stored even when a rule then spoils or withholds the reply.
  service.sessions.emplace(path, std::move(*key));
  sd_bus_message* reply = method_return(m);
  if (rule && rule->action == "wrong-signature") {
    sd_bus_message_append(reply, "s", "wrong");
  } else {
    // The normal reply is a variant holding our public value as bytes, followed by the path of the
    // new session.
    sd_bus_message_open_container(reply, 'v', "ay");
    sd_bus_message_append_array(reply, 'y', pair->public_key().data(), pair->public_key().size());
    sd_bus_message_close_container(reply);
    sd_bus_message_append(reply, "o", path.c_str());
  }
  answer(m, reply, rule);
  return 1;
}

int on_get_secret(sd_bus_message* m, const std::string& path, Rule* rule) {
  const char* session = nullptr;
  sd_bus_message_read(m, "o", &session);
  auto item = service.items.find(path);
  // `session` stays null if the read failed, and a string must not be built from null.
  auto key = service.sessions.find(session ? session : "");
  if (item == service.items.end()) return error_reply(m, "org.freedesktop.DBus.Error.UnknownObject", "no item");
  if (key == service.sessions.end()) return error_reply(m, "org.freedesktop.Secret.Error.NoSession", "no session");
  // A configured size replaces the content with that many 'x' bytes for this answer. The stored
  // secret stays as it is, and the item must still exist.
  base::SecretBytes plain = service.secret_size ? base::SecretBytes(*service.secret_size, 'x') : item->second.secret;
  auto iv = crypto::fresh_iv();
  auto sealed = crypto::encrypt(key->second, *iv, plain);
  sd_bus_message* reply = method_return(m);
  if (rule && rule->action == "wrong-signature") {
    sd_bus_message_append(reply, "s", "wrong");
  } else {
    sd_bus_message_open_container(reply, 'r', "oayays");
    sd_bus_message_append(reply, "o", session);
    // Encryption used the full vector, and just the length sent here changes. With --iv-size=8 the
    // client gets the first 8 bytes of the vector beside an otherwise normal encrypted value.
    sd_bus_message_append_array(reply, 'y', iv->data(), service.iv_size.value_or(iv->size()));
    sd_bus_message_append_array(reply, 'y', sealed->data(), sealed->size());
    sd_bus_message_append(reply, "s", "application/octet-stream");
    sd_bus_message_close_container(reply);
  }
  answer(m, reply, rule);
  return 1;
}

int on_create_item(sd_bus_message* m, Rule* rule) {
  PendingCreation creation;
  int r = sd_bus_message_enter_container(m, 'a', "{sv}");
  // Walks the property dictionary. Entering an entry gives 0 at the end of the array, which ends
  // the loop normally, while a negative `r` from any checked step ends it as an error. Each entry
  // must be left again before the next can be entered.
  while (r >= 0 && (r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
    const char* name = nullptr;
    sd_bus_message_read(m, "s", &name);
    if (std::string_view(name) == "org.freedesktop.Secret.Item.Label") {
      const char* label = nullptr;
      r = sd_bus_message_read(m, "v", "s", &label);
      if (r >= 0) creation.item.label = label;
    } else if (std::string_view(name) == "org.freedesktop.Secret.Item.Attributes") {
      r = sd_bus_message_enter_container(m, 'v', "a{ss}");
      if (r >= 0) r = read_attributes(m, creation.item.attributes);
      if (r >= 0) r = sd_bus_message_exit_container(m);
    } else {
      // Unknown properties are stepped over, since an unread value would make leaving the entry
      // fail.
      r = sd_bus_message_skip(m, "v");
    }
    if (r >= 0) r = sd_bus_message_exit_container(m);
  }
  if (r >= 0) r = sd_bus_message_exit_container(m);
  if (r < 0) return error_reply(m, "org.freedesktop.DBus.Error.InvalidArgs", "bad properties");
  auto secret = read_secret(m);
  // sd-bus writes a boolean as an int, so a C++ bool would be too small for this read.
  int replace = 0;
  if (!secret || sd_bus_message_read(m, "b", &replace) < 0)
    return error_reply(m, "org.freedesktop.DBus.Error.InvalidArgs", "bad secret");
  creation.item.secret = std::move(*secret);
  creation.replace = replace != 0;
  sd_bus_message* reply = method_return(m);
  // With this rule the request is dropped: no item is stored and no prompt is created.
  if (rule && rule->action == "wrong-signature") {
    sd_bus_message_append(reply, "s", "wrong");
  } else if (!service.create_prompt.empty()) {
    std::string prompt = new_path("/org/freedesktop/secrets/prompt/p");
    service.creation_prompts.emplace(prompt, std::move(creation));
    // The reply holds an item path and a prompt path, and "/" stands for none. Here the item does
    // not exist yet, so the client has to run the prompt. In the branch below it is the other way
    // round.
    sd_bus_message_append(reply, "oo", "/", prompt.c_str());
  } else {
    std::string path = store_item(std::move(creation.item), creation.replace);
    sd_bus_message_append(reply, "oo", path.c_str(), "/");
  }
  answer(m, reply, rule);
  return 1;
}

int on_prompt(sd_bus_message* m, const std::string& path, Rule* rule) {
  const char* window = nullptr;
  if (sd_bus_message_read(m, "s", &window) < 0 || std::string_view(window) != "")
    return error_reply(m, "org.freedesktop.DBus.Error.InvalidArgs", "the window id must be empty here");
  // The reply goes out before the Completed signal, so a client normally sees its Prompt call
  // return first. A "delay" rule turns that order round, and with "never" the signal still comes
  // without any reply.
  answer(m, method_return(m), rule);
  if (auto creation = service.creation_prompts.find(path); creation != service.creation_prompts.end()) {
    const std::string mode = service.create_prompt;
    if (mode == "path") {
      std::string item = store_item(std::move(creation->second.item), creation->second.replace);
      emit_completed(path, false, "o", item.c_str());
    } else if (mode == "text") {
      store_item(std::move(creation->second.item), creation->second.replace);
      emit_completed(path, false, "s", "done");
    } else if (mode == "dismiss") {
      emit_completed(path, true, "s", "");
    }
    // Reached in every mode. A dismissed creation is thus discarded, and a mode without a branch
    // above ends with no signal at all.
    service.creation_prompts.erase(creation);
  } else if (auto deletion = service.deletion_prompts.find(path); deletion != service.deletion_prompts.end()) {
    const std::string mode = service.delete_prompt;
    if (mode == "complete") {
      // The item stayed in place until now, so it can still be found and read between Delete and
      // the completed prompt. Erasing by path does nothing if it has gone in the meantime.
      service.items.erase(deletion->second);
      emit_completed(path, false, "s", "");
    } else if (mode == "dismiss") {
      emit_completed(path, true, "s", "");
    }
    service.deletion_prompts.erase(deletion);
  }
  return 1;
}

// A message filter, so it sees whatever arrives on the connection, including signals and replies.
// Returning 0 passes a message on to sd-bus, and 1 marks it as handled. Calls are told apart by
// member name, not by interface.
int on_call(sd_bus_message* m, void*, sd_bus_error*) {
  uint8_t type = 0;
  if (sd_bus_message_get_type(m, &type) < 0 || type != SD_BUS_MESSAGE_METHOD_CALL) return 0;
  const std::string member = sd_bus_message_get_member(m);
  // The interface is optional in a D-Bus method call, so it may be null here.
  const std::string interface = sd_bus_message_get_interface(m) ? sd_bus_message_get_interface(m) : "";
  const std::string path = sd_bus_message_get_path(m);
  // Leaves the bus's standard interfaces, such as Peer, to sd-bus. Properties is the exception,
  // because the Locked property is answered below.
  if (interface.starts_with("org.freedesktop.DBus") && interface != "org.freedesktop.DBus.Properties") return 0;
  // Written before any rule applies, so a test can see that a call has arrived even if it will get
  // no answer.
  say("call " + member);
  Rule* rule = rule_for(member);

  if (member == "OpenSession") return on_open_session(m, rule);
  if (member == "ReadAlias") {
    sd_bus_message* reply = method_return(m);
    if (rule && rule->action == "wrong-signature")
      sd_bus_message_append(reply, "s", "wrong");
    else
      sd_bus_message_append(reply, "o", service.no_default_alias ? "/" : collection_path);
    answer(m, reply, rule);
    return 1;
  }
  if (member == "Get") {
    const char* iface = nullptr;
    const char* property = nullptr;
    sd_bus_message_read(m, "ss", &iface, &property);
    if (std::string_view(property) != "Locked")
      return error_reply(m, "org.freedesktop.DBus.Error.UnknownProperty", "unknown property");
    // Any path other than the collection's counts as an item, without checking that such an item
    // exists.
    const bool locked = path == collection_path ? service.locked_collection : service.locked_item;
    sd_bus_message* reply = method_return(m);
    if (rule && rule->action == "wrong-signature")
      sd_bus_message_append(reply, "v", "s", "no");
    else
      sd_bus_message_append(reply, "v", "b", locked);
    answer(m, reply, rule);
    // Set after the old value has gone into the reply: this Get may still say unlocked while the
    // next one for an item says locked. That lets a test lock an item between a client's check and
    // its use.
    if (rule && rule->action == "locks-item") service.locked_item = true;
    return 1;
  }
  if (member == "SearchItems") {
    std::map<std::string, std::string> wanted;
    read_attributes(m, wanted);
    sd_bus_message* reply = method_return(m);
    if (rule && rule->action == "wrong-signature") {
      sd_bus_message_append(reply, "s", "wrong");
    } else {
      sd_bus_message_open_container(reply, 'a', "o");
      // The map is sorted by path as text, so results do not come in order of creation: an item
      // ending in "i10" comes before one ending in "i2".
      for (const auto& [item_path, item] : service.items)
        if (item_matches(item, wanted)) sd_bus_message_append(reply, "o", item_path.c_str());
      sd_bus_message_close_container(reply);
    }
    answer(m, reply, rule);
    return 1;
  }
  if (member == "GetSecret") return on_get_secret(m, path, rule);
  if (member == "SetSecret") {
    auto item = service.items.find(path);
    if (item == service.items.end()) return error_reply(m, "org.freedesktop.DBus.Error.UnknownObject", "no item");
    // Decryption comes before the assignment, so a secret that cannot be read leaves the stored
    // one unchanged.
    auto secret = read_secret(m);
    if (!secret) return error_reply(m, "org.freedesktop.DBus.Error.InvalidArgs", "bad secret");
    item->second.secret = std::move(*secret);
    answer(m, method_return(m), rule);
    return 1;
  }
  if (member == "CreateItem") return on_create_item(m, rule);
  if (member == "Delete") {
    auto item = service.items.find(path);
    if (item == service.items.end()) return error_reply(m, "org.freedesktop.DBus.Error.UnknownObject", "no item");
    sd_bus_message* reply = method_return(m);
    if (rule && rule->action == "wrong-signature") {
      sd_bus_message_append(reply, "s", "wrong");
    } else if (!service.delete_prompt.empty()) {
      std::string prompt = new_path("/org/freedesktop/secrets/prompt/p");
      service.deletion_prompts.emplace(prompt, path);
      sd_bus_message_append(reply, "o", prompt.c_str());
    } else {
      service.items.erase(item);
      sd_bus_message_append(reply, "o", "/");
    }
    answer(m, reply, rule);
    return 1;
  }
  if (member == "Prompt") return on_prompt(m, path, rule);
  if (member == "Close") {
    // Forgets the key, so later secrets that name this session are refused. Closing an unknown
    // session is answered like any other.
    service.sessions.erase(path);
    answer(m, method_return(m), rule);
    return 1;
  }
  return error_reply(m, "org.freedesktop.DBus.Error.UnknownMethod", "unknown method");
}

bool parse_rule(std::string_view text);

// Text read but not yet ended by a newline. It outlives the callback because one read may stop in
// the middle of a line.
std::string input;

int on_stdin(sd_event_source*, int fd, uint32_t, void*) {
  char buffer[256];
  const ssize_t got = ::read(fd, buffer, sizeof buffer);
  // End of input, or a failed read, stops the event loop, and main then cleans up.
  if (got <= 0) {
    sd_event_exit(service.event, 0);
    return 0;
  }
  input.append(buffer, static_cast<std::size_t>(got));
  // One read can bring several lines, so complete lines are taken off until just an unfinished
  // rest remains.
  for (auto end = input.find('\n'); end != std::string::npos; end = input.find('\n')) {
    const std::string line = input.substr(0, end);
    input.erase(0, end + 1);
    // The answer is written after the rule has been added, so a test that waits for "ok" knows the
    // rule holds for calls handled from then on.
    say(line.starts_with("rule ") && parse_rule(std::string_view(line).substr(5)) ? "ok" : "bad command");
  }
  return 0;
}

// Splits MEMBER:ACTION[:N] at the first two colons. "Get:delay=200:3" gives member "Get", a delay
// of 200 ms and 3 calls. Without a second colon the whole rest is the action and the rule has no
// limit. A missing colon or an unknown action returns false and adds nothing.
bool parse_rule(std::string_view text) {
  Rule rule;
  auto first = text.find(':');
  if (first == std::string_view::npos) return false;
  rule.member = text.substr(0, first);
  std::string_view rest = text.substr(first + 1);
  auto second = rest.find(':');
  std::string_view action = rest.substr(0, second);
  if (second != std::string_view::npos) rule.remaining = std::atoi(std::string(rest.substr(second + 1)).c_str());
  if (action.starts_with("delay=")) {
    rule.action = "delay";
    rule.delay_ms = std::atoi(std::string(action.substr(6)).c_str());
  } else if (action == "never" || action == "wrong-signature" || action == "answer" || action == "locks-item") {
    rule.action = action;
  } else {
    return false;
  }
  // Added at the end, so a new rule for the same member takes effect after earlier ones have used
  // up their calls.
  service.rules.push_back(rule);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&](std::string_view prefix) { return std::string(arg.substr(prefix.size())); };
    if (arg == "--no-default-alias") {
      service.no_default_alias = true;
    } else if (arg == "--locked-collection") {
      service.locked_collection = true;
    } else if (arg == "--locked-item") {
      service.locked_item = true;
    } else if (arg.starts_with("--create-prompt=")) {
      service.create_prompt = value("--create-prompt=");
    } else if (arg.starts_with("--delete-prompt=")) {
      service.delete_prompt = value("--delete-prompt=");
    } else if (arg.starts_with("--secret-size=")) {
      service.secret_size = std::stoul(value("--secret-size="));
    } else if (arg.starts_with("--iv-size=")) {
      service.iv_size = std::stoul(value("--iv-size="));
    } else if (arg.starts_with("--rule=")) {
      if (!parse_rule(arg.substr(7))) {
        std::fprintf(stderr, "bad rule: %s\n", argv[i]);
        return 2;
      }
    } else {
      std::fprintf(stderr, "unknown option: %s\n", argv[i]);
      return 2;
    }
  }
  if (sd_event_default(&service.event) < 0 || sd_bus_open_user(&service.bus) < 0) {
    std::fprintf(stderr, "no session bus\n");
    return 1;
  }
  sd_bus_attach_event(service.bus, service.event, 0);
  // Installed before the name is requested, so that calls reaching the fake under that name
  // already find their handler.
  sd_bus_add_filter(service.bus, nullptr, on_call, nullptr);
  // A fake that was just stopped may still own the name until the bus notices its exit.
  int owned = -1;
  // Without flags the request fails while another process owns the name, instead of taking it over
  // or queueing, hence the retries. `owned` keeps the last result for the check below.
  test_support::wait_until([&] { return (owned = sd_bus_request_name(service.bus, "org.freedesktop.secrets", 0)) >= 0; },
                           std::chrono::seconds(60), std::chrono::milliseconds(50));
  if (owned < 0) {
    std::fprintf(stderr, "cannot own org.freedesktop.secrets\n");
    return 1;
  }
  sd_event_add_io(service.event, nullptr, STDIN_FILENO, EPOLLIN, on_stdin, nullptr);
  // Comes after the name is owned and standard input is watched, so a test may send calls and
  // rules as soon as it reads this line.
  say("ready");
  sd_event_loop(service.event);
  // Flushing first lets replies that are still queued go out before the connection closes.
  sd_bus_flush_close_unref(service.bus);
  sd_event_unref(service.event);
  return 0;
}
