#include "gui/clipboard_reader.hpp"

#include <poll.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <fmt/format.h>
#include <xcb/xcb.h>

#include "base/text.hpp"

namespace gui {

std::string paste_sentence(const ClipboardAnswer& answer, std::chrono::milliseconds limit) {
  switch (answer.outcome) {
    case PasteOutcome::text:
    case PasteOutcome::no_owner:
      return "";
    case PasteOutcome::no_text_form:
      return "The clipboard holds no text to paste.";
    case PasteOutcome::no_answer: {
      const long long seconds = std::max<long long>(1, (limit.count() + 500) / 1000);
      return fmt::format("The program that holds the clipboard did not answer within {} second{}; nothing was pasted.",
                         seconds, seconds == 1 ? "" : "s");
    }
    case PasteOutcome::unreadable:
      return fmt::format("The clipboard's text could not be read: {}.", answer.why);
  }
  return "";
}

std::optional<std::string> best_text_form(const std::vector<std::string>& offered) {
  static const std::array<std::string_view, 5> best = {"UTF8_STRING", "text/plain;charset=utf-8", "STRING", "TEXT",
                                                       "text/plain"};
  for (std::string_view form : best) {
    if (std::find(offered.begin(), offered.end(), form) != offered.end()) return std::string(form);
  }
  return std::nullopt;
}

const std::vector<std::string>& fallback_text_forms() {
  static const std::vector<std::string> forms = {"UTF8_STRING", "STRING", "TEXT"};
  return forms;
}

base::Result<std::string> decode_clipboard_text(std::string_view type, std::string_view bytes) {
  if (type == "UTF8_STRING" || type == "text/plain;charset=utf-8" || type == "text/plain") {
    if (base::text::is_valid_utf8(bytes)) return std::string(bytes);
    return base::text::to_utf8_lossy(bytes);
  }
  if (type == "STRING") {
    std::string text;
    text.reserve(bytes.size());
    for (unsigned char c : bytes) base::text::append_utf8(text, c);
    return text;
  }
  if (type == "COMPOUND_TEXT" || type == "TEXT") {
    // Compound text switches character sets by escape sequences; without one it is ASCII.
    const bool plain = std::all_of(bytes.begin(), bytes.end(), [](char c) {
      return static_cast<unsigned char>(c) < 0x80 && c != '\x1b';
    });
    if (plain) return std::string(bytes);
  }
  return base::failf("its owner sent it as {}, which this program does not read", type.empty() ? "no type" : type);
}

namespace {

using Clock = std::chrono::steady_clock;

constexpr xcb_atom_t no_atom = XCB_ATOM_NONE;
constexpr xcb_window_t no_window = XCB_WINDOW_NONE;

// The owner is asked again this often whether it still holds the clipboard while an answer is
// awaited: a program that ends on a request never answers it.
constexpr auto owner_look = std::chrono::milliseconds(100);

// Where the answers of successive requests land, one after the other: an answer of an earlier
// request that comes late names its own property and is told apart, and dropped.
constexpr std::size_t property_count = 4;

struct Freed {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, Freed>;

class Transfer {
 public:
  Transfer(xcb_connection_t* connection, xcb_window_t window, const std::atomic<bool>& stop,
           std::chrono::milliseconds limit)
      : c_(connection), window_(window), stop_(stop), limit_(limit) {}

  bool intern_atoms() {
    const std::array<const char*, 6> names = {"CLIPBOARD", "TARGETS", "INCR", "ATOM", "LOOMHALL_CLIPBOARD_TIME",
                                              "UTF8_STRING"};
    std::array<xcb_intern_atom_cookie_t, names.size()> cookies{};
    for (std::size_t i = 0; i < names.size(); ++i)
      cookies[i] = xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(std::strlen(names[i])), names[i]);
    std::array<xcb_intern_atom_cookie_t, property_count> slots{};
    for (std::size_t i = 0; i < property_count; ++i) {
      const std::string name = fmt::format("LOOMHALL_CLIPBOARD_{}", i);
      slots[i] = xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(name.size()), name.c_str());
    }
    std::array<xcb_atom_t, names.size()> atoms{};
    bool all = true;
    for (std::size_t i = 0; i < names.size(); ++i) {
      Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(c_, cookies[i], nullptr));
      atoms[i] = reply ? reply->atom : no_atom;
      all = all && reply;
    }
    for (std::size_t i = 0; i < property_count; ++i) {
      Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(c_, slots[i], nullptr));
      properties_[i] = reply ? reply->atom : no_atom;
      all = all && reply;
    }
    clipboard_ = atoms[0];
    targets_ = atoms[1];
    incr_ = atoms[2];
    time_property_ = atoms[4];
    return all;
  }

  ClipboardAnswer read() {
    property_ = properties_[next_slot_];
    next_slot_ = (next_slot_ + 1) % property_count;
    drain_stale();
    owner_ = selection_owner();
    if (owner_ == XCB_WINDOW_NONE) return {PasteOutcome::no_owner, {}, {}};
    if (!server_time()) return lost();
    std::optional<std::vector<std::string>> offered;
    const Waited listed = convert(targets_);
    if (listed.failure) return *listed.failure;
    if (listed.property != XCB_ATOM_NONE) {
      const Property list = take_property();
      if (list.format == 32) offered = atom_names(list.bytes);
    }
    if (offered) {
      const std::optional<std::string> form = best_text_form(*offered);
      if (!form) return {PasteOutcome::no_text_form, {}, {}};
      return read_text({*form}, false);
    }
    // Refused, or a list that is no list of forms: each text form in turn.
    return read_text(fallback_text_forms(), true);
  }

 private:
  struct Waited {
    std::optional<ClipboardAnswer> failure;
    xcb_atom_t property = XCB_ATOM_NONE;
  };
  struct Property {
    xcb_atom_t type = XCB_ATOM_NONE;
    std::uint8_t format = 0;
    std::string bytes;
    bool complete = true;
  };

  ClipboardAnswer lost() { return {PasteOutcome::unreadable, {}, "the connection to the X server was lost"}; }
  ClipboardAnswer owner_left() {
    return {PasteOutcome::unreadable, {}, "the program that held it let it go before it gave it"};
  }

  ClipboardAnswer read_text(const std::vector<std::string>& forms, bool guessed) {
    for (const std::string& form : forms) {
      const xcb_atom_t target = intern(form);
      if (target == XCB_ATOM_NONE) return lost();
      const Waited waited = convert(target);
      if (waited.failure) return *waited.failure;
      if (waited.property == XCB_ATOM_NONE) continue;
      Property got = take_property();
      if (got.type == incr_) {
        std::optional<ClipboardAnswer> failed = take_increments(got);
        if (failed) return *failed;
      }
      if (!got.complete) {
        return {PasteOutcome::unreadable, {},
                fmt::format("it is larger than {} MiB, the most a paste takes", max_clipboard_text_bytes >> 20)};
      }
      base::Result<std::string> text = decode_clipboard_text(atom_name(got.type), got.bytes);
      if (!text) return {PasteOutcome::unreadable, {}, text.error()};
      return {PasteOutcome::text, std::move(*text), {}};
    }
    // Every form refused: an owner that lists none holds no text; one that lists a text form and
    // then refuses it keeps it from us.
    if (guessed) return {PasteOutcome::no_text_form, {}, {}};
    return {PasteOutcome::unreadable, {}, "the program that holds it refused to give it as text"};
  }

  // The text that comes in increments: each one is put into the property, which is deleted to ask
  // for the next, until an empty one ends it.
  std::optional<ClipboardAnswer> take_increments(Property& got) {
    got = Property{};
    got.type = XCB_ATOM_NONE;
    bool first = true;
    while (true) {
      const std::optional<ClipboardAnswer> failed = await_new_value();
      if (failed) {
        if (failed->outcome == PasteOutcome::no_answer && !first) {
          return ClipboardAnswer{PasteOutcome::unreadable, {},
                                 fmt::format("the program that holds it stopped sending it after {} bytes",
                                             got.bytes.size())};
        }
        return failed;
      }
      Property piece = take_property();
      if (first) got.type = piece.type;
      first = false;
      if (piece.bytes.empty()) return std::nullopt;
      if (got.complete && got.bytes.size() + piece.bytes.size() <= max_clipboard_text_bytes) {
        got.bytes += piece.bytes;
      } else {
        got.complete = false;
        got.bytes.clear();
        got.bytes.shrink_to_fit();
      }
    }
  }

  xcb_atom_t intern(const std::string& name) {
    Reply<xcb_intern_atom_reply_t> reply(
        xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr));
    return reply ? reply->atom : no_atom;
  }

  std::string atom_name(xcb_atom_t atom) {
    if (atom == XCB_ATOM_NONE) return "";
    Reply<xcb_get_atom_name_reply_t> reply(xcb_get_atom_name_reply(c_, xcb_get_atom_name(c_, atom), nullptr));
    if (!reply) return "";
    return std::string(xcb_get_atom_name_name(reply.get()),
                       static_cast<std::size_t>(xcb_get_atom_name_name_length(reply.get())));
  }

  std::vector<std::string> atom_names(const std::string& bytes) {
    std::vector<xcb_atom_t> atoms(bytes.size() / 4);
    if (!atoms.empty()) std::memcpy(atoms.data(), bytes.data(), atoms.size() * 4);
    std::vector<xcb_get_atom_name_cookie_t> cookies;
    cookies.reserve(atoms.size());
    for (xcb_atom_t atom : atoms) cookies.push_back(xcb_get_atom_name(c_, atom));
    std::vector<std::string> names;
    for (xcb_get_atom_name_cookie_t cookie : cookies) {
      Reply<xcb_get_atom_name_reply_t> reply(xcb_get_atom_name_reply(c_, cookie, nullptr));
      if (reply) {
        names.emplace_back(xcb_get_atom_name_name(reply.get()),
                           static_cast<std::size_t>(xcb_get_atom_name_name_length(reply.get())));
      }
    }
    return names;
  }

  xcb_window_t selection_owner() {
    Reply<xcb_get_selection_owner_reply_t> reply(
        xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, clipboard_), nullptr));
    return reply ? reply->owner : no_window;
  }

  // A time stamp of the server's for the requests: an empty append to a property of the window,
  // whose notice carries the server's time.
  bool server_time() {
    xcb_change_property(c_, XCB_PROP_MODE_APPEND, window_, time_property_, XCB_ATOM_STRING, 8, 0, nullptr);
    xcb_flush(c_);
    const auto deadline = Clock::now() + limit_;
    while (true) {
      xcb_generic_event_t* raw = next_event(deadline);
      if (!raw) return false;
      Reply<xcb_generic_event_t> event(raw);
      if ((event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY) {
        auto* notify = reinterpret_cast<xcb_property_notify_event_t*>(event.get());
        if (notify->window == window_ && notify->atom == time_property_) {
          time_ = notify->time;
          return true;
        }
      }
      handle_stale(event.get());
    }
  }

  // Asks the owner for the clipboard as `target` into the request's property and waits for its
  // answer: the property it was put into, or none when the owner refused.
  Waited convert(xcb_atom_t target) {
    xcb_delete_property(c_, window_, property_);
    xcb_convert_selection(c_, window_, clipboard_, target, property_, time_);
    xcb_flush(c_);
    const auto deadline = Clock::now() + limit_;
    auto next_look = Clock::now() + owner_look;
    while (true) {
      if (stop_.load()) return {ClipboardAnswer{PasteOutcome::no_answer, {}, {}}, XCB_ATOM_NONE};
      const auto now = Clock::now();
      if (now >= deadline) return {ClipboardAnswer{PasteOutcome::no_answer, {}, {}}, XCB_ATOM_NONE};
      xcb_generic_event_t* raw = next_event(std::min(deadline, next_look));
      if (xcb_connection_has_error(c_)) return {lost(), XCB_ATOM_NONE};
      if (!raw) {
        if (Clock::now() >= next_look) {
          next_look = Clock::now() + owner_look;
          if (selection_owner() != owner_) return {owner_left(), XCB_ATOM_NONE};
        }
        continue;
      }
      Reply<xcb_generic_event_t> event(raw);
      if ((event->response_type & 0x7f) == XCB_SELECTION_NOTIFY) {
        auto* notify = reinterpret_cast<xcb_selection_notify_event_t*>(event.get());
        // An answer of this request: to this window, for this clipboard and form, into this
        // request's property (or none), at this request's time where the owner says one.
        const bool ours = notify->requestor == window_ && notify->selection == clipboard_ &&
                          notify->target == target &&
                          (notify->property == property_ || notify->property == XCB_ATOM_NONE) &&
                          (notify->time == time_ || notify->time == XCB_CURRENT_TIME);
        if (ours) return {std::nullopt, notify->property};
      }
      handle_stale(event.get());
    }
  }

  // Waits for the next increment in the request's property.
  std::optional<ClipboardAnswer> await_new_value() {
    const auto deadline = Clock::now() + limit_;
    auto next_look = Clock::now() + owner_look;
    while (true) {
      if (stop_.load() || Clock::now() >= deadline) return ClipboardAnswer{PasteOutcome::no_answer, {}, {}};
      xcb_generic_event_t* raw = next_event(std::min(deadline, next_look));
      if (xcb_connection_has_error(c_)) return lost();
      if (!raw) {
        if (Clock::now() >= next_look) {
          next_look = Clock::now() + owner_look;
          if (selection_owner() != owner_) return owner_left();
        }
        continue;
      }
      Reply<xcb_generic_event_t> event(raw);
      if ((event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY) {
        auto* notify = reinterpret_cast<xcb_property_notify_event_t*>(event.get());
        if (notify->window == window_ && notify->atom == property_ && notify->state == XCB_PROPERTY_NEW_VALUE)
          return std::nullopt;
        if (notify->window == window_ && notify->atom == property_) continue;
      }
      handle_stale(event.get());
    }
  }

  // Reads the request's property whole and deletes it (which, in an incremental transfer, asks
  // for the next increment).
  Property take_property() {
    Property got;
    std::uint32_t offset = 0;
    // In 32-bit units: 4 MiB a reply.
    constexpr std::uint32_t piece = 1u << 20;
    while (true) {
      Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
          c_, xcb_get_property(c_, 0, window_, property_, XCB_GET_PROPERTY_TYPE_ANY, offset, piece), nullptr));
      if (!reply) break;
      got.type = reply->type;
      got.format = reply->format;
      const int length = xcb_get_property_value_length(reply.get());
      const auto* value = static_cast<const char*>(xcb_get_property_value(reply.get()));
      if (length > 0) {
        if (got.complete && got.bytes.size() + static_cast<std::size_t>(length) <= max_clipboard_text_bytes)
          got.bytes.append(value, static_cast<std::size_t>(length));
        else
          got.complete = false;
      }
      if (reply->bytes_after == 0 || length <= 0) break;
      offset += static_cast<std::uint32_t>(length) / 4;
    }
    if (!got.complete) got.bytes.clear();
    xcb_delete_property(c_, window_, property_);
    xcb_flush(c_);
    return got;
  }

  // An event of an earlier request that came after its limit: what it put on the window is
  // deleted, so that an owner sending a late text in increments carries on to its end.
  void handle_stale(const xcb_generic_event_t* event) {
    const std::uint8_t type = event->response_type & 0x7f;
    if (type == XCB_SELECTION_NOTIFY) {
      const auto* notify = reinterpret_cast<const xcb_selection_notify_event_t*>(event);
      if (notify->requestor == window_ && notify->property != XCB_ATOM_NONE && notify->property != property_)
        xcb_delete_property(c_, window_, notify->property);
    } else if (type == XCB_PROPERTY_NOTIFY) {
      const auto* notify = reinterpret_cast<const xcb_property_notify_event_t*>(event);
      const bool slot = std::find(properties_.begin(), properties_.end(), notify->atom) != properties_.end();
      if (notify->window == window_ && slot && notify->atom != property_ && notify->state == XCB_PROPERTY_NEW_VALUE)
        xcb_delete_property(c_, window_, notify->atom);
    }
    xcb_flush(c_);
  }

  void drain_stale() {
    while (xcb_generic_event_t* raw = xcb_poll_for_event(c_)) {
      Reply<xcb_generic_event_t> event(raw);
      handle_stale(event.get());
    }
  }

  // The next event, waiting for it until `deadline`; null when none came.
  xcb_generic_event_t* next_event(Clock::time_point deadline) {
    while (true) {
      if (xcb_generic_event_t* event = xcb_poll_for_event(c_)) return event;
      if (xcb_connection_has_error(c_)) return nullptr;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return nullptr;
      pollfd wait{xcb_get_file_descriptor(c_), POLLIN, 0};
      if (::poll(&wait, 1, static_cast<int>(std::min<long long>(left, 1000))) < 0 && errno != EINTR) return nullptr;
    }
  }

  xcb_connection_t* c_;
  xcb_window_t window_;
  const std::atomic<bool>& stop_;
  std::chrono::milliseconds limit_;
  xcb_atom_t clipboard_ = XCB_ATOM_NONE, targets_ = XCB_ATOM_NONE, incr_ = XCB_ATOM_NONE;
  xcb_atom_t time_property_ = XCB_ATOM_NONE;
  std::array<xcb_atom_t, property_count> properties_{};
  std::size_t next_slot_ = 0;
  xcb_atom_t property_ = XCB_ATOM_NONE;
  xcb_window_t owner_ = XCB_WINDOW_NONE;
  xcb_timestamp_t time_ = XCB_CURRENT_TIME;
};

// The worker: one connection and one window for as long as the reader lives, one read per request.
void serve_reads(std::string display, std::chrono::milliseconds limit, std::shared_ptr<std::atomic<bool>> stop,
                 base::Receiver<int> requests, base::Sender<ClipboardAnswer> answers) {
  xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
  const bool connected = connection && !xcb_connection_has_error(connection);
  xcb_window_t window = XCB_WINDOW_NONE;
  std::optional<Transfer> transfer;
  if (connected) {
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    window = xcb_generate_id(connection);
    const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
    xcb_flush(connection);
    transfer.emplace(connection, window, *stop, limit);
    if (!transfer->intern_atoms()) transfer.reset();
  }
  while (std::optional<int> request = requests.recv()) {
    ClipboardAnswer answer = transfer ? transfer->read()
                                      : ClipboardAnswer{PasteOutcome::unreadable, {},
                                                        fmt::format("the X display {} could not be reached", display)};
    if (stop->load() || !answers.send(std::move(answer))) break;
  }
  transfer.reset();
  if (connection) xcb_disconnect(connection);
}

}  // namespace

ClipboardReader::ClipboardReader(std::string display, std::chrono::milliseconds limit, std::function<void()> on_answer)
    : limit_(limit), stop_(std::make_shared<std::atomic<bool>>(false)) {
  auto [request_sender, request_receiver] = base::unbounded<int>();
  auto [answer_sender, answer_receiver] = base::unbounded<ClipboardAnswer>();
  answer_receiver.set_on_send(std::move(on_answer));
  auto worker = base::start_joined_worker("clipboard", serve_reads, std::move(display), limit, stop_,
                                          std::move(request_receiver), std::move(answer_sender));
  if (!worker) return;
  worker_ = std::move(*worker);
  requests_ = std::move(request_sender);
  answers_ = std::move(answer_receiver);
  started_ = true;
}

ClipboardReader::~ClipboardReader() {
  stop_->store(true);
  // The worker ends at its next wait: its request channel closes, and a read under way looks at
  // the stop between two waits of at most a second.
  requests_.close();
  answers_.close();
  if (worker_.joinable()) worker_.join();
}

bool ClipboardReader::ask() {
  if (!started_ || asking_) return false;
  if (!requests_.try_send(0)) return false;
  asking_ = true;
  return true;
}

std::optional<ClipboardAnswer> ClipboardReader::take() {
  if (!asking_) return std::nullopt;
  auto answer = answers_.try_recv();
  if (!answer) {
    if (answer.error() == base::TryRecvError::Closed) {
      asking_ = false;
      return ClipboardAnswer{PasteOutcome::unreadable, {}, "the reading of the clipboard stopped"};
    }
    return std::nullopt;
  }
  asking_ = false;
  return std::move(*answer);
}

}  // namespace gui
