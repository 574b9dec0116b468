#include "gui/clipboard_reader.hpp"

#include <poll.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <fmt/format.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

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

// The owner is asked this often whether it still holds the clipboard while an answer is awaited,
// however busy it keeps the wait: a program that ends on a request never answers it, and one that
// sends increments without end is let go once another program takes the clipboard.
constexpr auto owner_look = std::chrono::milliseconds(100);

struct Freed {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, Freed>;

// Reads go to one window until a request of one is left unanswered, or a transfer is given up; that
// window is then left behind for good and the next read has a window of its own. An answer that
// comes late names the window it was asked for, whatever its time stamp (an owner may answer with
// CurrentTime), and is never taken for a later read's; the owner that sends it meets a window that
// still exists, never a BadWindow.
struct LeftWindow {
  xcb_window_t window = XCB_WINDOW_NONE;
  // Left without its property ever being deleted again nor its events read (a transfer given up),
  // as toolkits leave theirs: the owner waits there, and nothing of it can be taken for a later
  // read. A window left for a late answer takes it and lets an owner sending increments carry on,
  // up to the largest text a paste takes.
  bool silent = false;
  std::size_t taken = 0;
};

class Transfer {
 public:
  Transfer(xcb_connection_t* connection, xcb_window_t root, const base::net::StopSignal& stop,
           std::chrono::milliseconds limit)
      : c_(connection), root_(root), stop_(stop), limit_(limit) {
    window_ = make_window();
  }

  bool intern_atoms() {
    const std::array<const char*, 6> names = {"CLIPBOARD", "TARGETS", "INCR", "LOOMHALL_CLIPBOARD",
                                              "LOOMHALL_CLIPBOARD_TIME", "UTF8_STRING"};
    std::array<xcb_intern_atom_cookie_t, names.size()> cookies{};
    for (std::size_t i = 0; i < names.size(); ++i)
      cookies[i] = xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(std::strlen(names[i])), names[i]);
    std::array<xcb_atom_t, names.size()> atoms{};
    bool all = true;
    for (std::size_t i = 0; i < names.size(); ++i) {
      auto reply = reply_of<xcb_intern_atom_reply_t>(cookies[i].sequence);
      atoms[i] = reply ? reply->atom : no_atom;
      all = all && reply;
    }
    clipboard_ = atoms[0];
    targets_ = atoms[1];
    incr_ = atoms[2];
    property_ = atoms[3];
    time_property_ = atoms[4];
    return all;
  }

  ClipboardAnswer read() {
    drain_stale();
    owner_ = selection_owner();
    if (owner_ == XCB_WINDOW_NONE) return {PasteOutcome::no_owner, {}, {}};
    if (!server_time()) return stop_.raised() ? ClipboardAnswer{PasteOutcome::no_answer, {}, {}} : lost();
    next_look_ = Clock::now() + owner_look;
    std::optional<std::vector<std::string>> offered;
    const Waited listed = convert(targets_);
    if (listed.failure) return *listed.failure;
    if (listed.property != XCB_ATOM_NONE) {
      Property list = take_property();
      // A long list comes in increments like a long text; one larger than any text a paste takes
      // is no list, and the text forms are asked for instead.
      if (list.type == incr_) {
        if (std::optional<ClipboardAnswer> failed = take_increments(list); failed) return *failed;
      }
      if (list.complete && list.format == 32) offered = atom_names(list.bytes);
    }
    if (offered) {
      const std::optional<std::string> form = best_text_form(*offered);
      if (!form) return {PasteOutcome::no_text_form, {}, {}};
      return read_text({*form}, false);
    }
    // Refused, or a list that is no list of forms: each text form in turn.
    return read_text(fallback_text_forms(), true);
  }

  std::size_t windows_left() const { return left_.size(); }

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
  ClipboardAnswer too_large() {
    return {PasteOutcome::unreadable, {},
            fmt::format("it is larger than {} MiB, the most a paste takes", max_clipboard_text_bytes >> 20)};
  }

  // The reply of the request numbered `sequence`, waited for beside the stop: a server that has
  // stopped answering never holds up the reader's end. Null when the server answered with an
  // error, the connection failed or the reader is stopping.
  template <class T>
  Reply<T> reply_of(unsigned int sequence) {
    xcb_flush(c_);
    while (true) {
      void* reply = nullptr;
      xcb_generic_error_t* error = nullptr;
      if (xcb_poll_for_reply(c_, sequence, &reply, &error) != 0) {
        std::free(error);
        return Reply<T>(static_cast<T*>(reply));
      }
      if (xcb_connection_has_error(c_) || stop_.raised()) return nullptr;
      pollfd wait[2] = {{xcb_get_file_descriptor(c_), POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
      if (::poll(wait, 2, 1000) < 0 && errno != EINTR) return nullptr;
    }
  }

  xcb_window_t make_window() {
    const xcb_window_t window = xcb_generate_id(c_);
    const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window, root_, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
    xcb_flush(c_);
    return window;
  }

  // Leaves the read's window behind (see `LeftWindow`) and takes a new one for the next.
  void leave_window(bool silent) {
    if (silent) quiet(window_);
    left_.push_back({window_, silent, 0});
    window_ = make_window();
  }

  void quiet(xcb_window_t window) {
    const std::uint32_t none = 0;
    xcb_change_window_attributes(c_, window, XCB_CW_EVENT_MASK, &none);
    xcb_flush(c_);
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
      if (!got.complete) return too_large();
      base::Result<std::string> text = decode_clipboard_text(atom_name(got.type), got.bytes);
      if (!text) return {PasteOutcome::unreadable, {}, text.error()};
      return {PasteOutcome::text, std::move(*text), {}};
    }
    // Every form refused: an owner that lists none holds no text; one that lists a text form and
    // then refuses it keeps it from us.
    if (guessed) return {PasteOutcome::no_text_form, {}, {}};
    return {PasteOutcome::unreadable, {}, "the program that holds it refused to give it as text"};
  }

  // What comes in increments: each one is put into the property, which is deleted to ask for the
  // next, until an empty one ends it. A transfer that goes past the largest text a paste takes, or
  // whose owner lets the clipboard go, is given up at once, its window left behind silent; `got`
  // is then incomplete, or the failure is said.
  std::optional<ClipboardAnswer> take_increments(Property& got) {
    got = Property{};
    bool first = true;
    while (true) {
      const std::optional<ClipboardAnswer> failed = await_new_value();
      if (failed) {
        leave_window(failed->outcome != PasteOutcome::no_answer);
        if (failed->outcome == PasteOutcome::no_answer && !first && !stop_.raised()) {
          return ClipboardAnswer{PasteOutcome::unreadable, {},
                                 fmt::format("the program that holds it stopped sending it after {} bytes",
                                             got.bytes.size())};
        }
        return failed;
      }
      Property piece = read_property();
      if (first) {
        got.type = piece.type;
        got.format = piece.format;
      }
      first = false;
      if (piece.complete && piece.bytes.empty()) {
        delete_property();
        return std::nullopt;
      }
      if (!piece.complete || got.bytes.size() + piece.bytes.size() > max_clipboard_text_bytes) {
        leave_window(true);
        got.complete = false;
        got.bytes.clear();
        got.bytes.shrink_to_fit();
        return std::nullopt;
      }
      got.bytes += piece.bytes;
      delete_property();
    }
  }

  xcb_atom_t intern(const std::string& name) {
    auto reply = reply_of<xcb_intern_atom_reply_t>(
        xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(name.size()), name.c_str()).sequence);
    return reply ? reply->atom : no_atom;
  }

  std::string atom_name(xcb_atom_t atom) {
    if (atom == XCB_ATOM_NONE) return "";
    auto reply = reply_of<xcb_get_atom_name_reply_t>(xcb_get_atom_name(c_, atom).sequence);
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
      auto reply = reply_of<xcb_get_atom_name_reply_t>(cookie.sequence);
      if (reply) {
        names.emplace_back(xcb_get_atom_name_name(reply.get()),
                           static_cast<std::size_t>(xcb_get_atom_name_name_length(reply.get())));
      }
    }
    return names;
  }

  xcb_window_t selection_owner() {
    auto reply = reply_of<xcb_get_selection_owner_reply_t>(xcb_get_selection_owner(c_, clipboard_).sequence);
    return reply ? reply->owner : no_window;
  }

  // A time stamp of the server's for the requests: an empty append to a property of the window,
  // whose notice carries the server's time. False when none came, or the reader is stopping.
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

  // Waits for the event `answers` takes, handing every other on as stale; the failure when the
  // limit passed first, the owner let the clipboard go or the reader is stopping.
  template <class Answers>
  std::optional<ClipboardAnswer> await(Answers&& answers) {
    const auto deadline = Clock::now() + limit_;
    while (true) {
      if (stop_.raised()) return ClipboardAnswer{PasteOutcome::no_answer, {}, {}};
      const auto now = Clock::now();
      if (now >= deadline) return ClipboardAnswer{PasteOutcome::no_answer, {}, {}};
      if (now >= next_look_) {
        next_look_ = now + owner_look;
        if (selection_owner() != owner_) return owner_left();
      }
      xcb_generic_event_t* raw = next_event(std::min(deadline, next_look_));
      if (xcb_connection_has_error(c_)) {
        std::free(raw);
        return lost();
      }
      if (!raw) continue;
      Reply<xcb_generic_event_t> event(raw);
      if (answers(event.get())) return std::nullopt;
      handle_stale(event.get());
    }
  }

  // Asks the owner for the clipboard as `target` into the read's property and waits for its
  // answer: the property it was put into, or none when the owner refused. A request left
  // unanswered leaves its window behind.
  Waited convert(xcb_atom_t target) {
    xcb_delete_property(c_, window_, property_);
    xcb_convert_selection(c_, window_, clipboard_, target, property_, time_);
    xcb_flush(c_);
    xcb_atom_t into = XCB_ATOM_NONE;
    const std::optional<ClipboardAnswer> failed = await([&](const xcb_generic_event_t* event) {
      if ((event->response_type & 0x7f) != XCB_SELECTION_NOTIFY) return false;
      const auto* notify = reinterpret_cast<const xcb_selection_notify_event_t*>(event);
      // An answer of this request: to this window, for this clipboard and form, into this
      // request's property (or none), at this request's time where the owner says one.
      const bool ours = notify->requestor == window_ && notify->selection == clipboard_ &&
                        notify->target == target &&
                        (notify->property == property_ || notify->property == XCB_ATOM_NONE) &&
                        (notify->time == time_ || notify->time == XCB_CURRENT_TIME);
      if (ours) into = notify->property;
      return ours;
    });
    if (failed) {
      leave_window(false);
      return {failed, XCB_ATOM_NONE};
    }
    return {std::nullopt, into};
  }

  // Waits for the next increment in the read's property.
  std::optional<ClipboardAnswer> await_new_value() {
    return await([&](const xcb_generic_event_t* event) {
      if ((event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
      const auto* notify = reinterpret_cast<const xcb_property_notify_event_t*>(event);
      return notify->window == window_ && notify->atom == property_ && notify->state == XCB_PROPERTY_NEW_VALUE;
    });
  }

  // Reads the read's property whole, taking at most the largest text a paste takes (more leaves it
  // incomplete and empty).
  Property read_property() {
    Property got;
    std::uint32_t offset = 0;
    // In 32-bit units: 4 MiB a reply.
    constexpr std::uint32_t piece = 1u << 20;
    while (true) {
      auto reply = reply_of<xcb_get_property_reply_t>(
          xcb_get_property(c_, 0, window_, property_, XCB_GET_PROPERTY_TYPE_ANY, offset, piece).sequence);
      if (!reply) break;
      got.type = reply->type;
      got.format = reply->format;
      const int length = xcb_get_property_value_length(reply.get());
      const auto* value = static_cast<const char*>(xcb_get_property_value(reply.get()));
      if (length > 0) {
        if (got.bytes.size() + static_cast<std::size_t>(length) + reply->bytes_after > max_clipboard_text_bytes) {
          got.complete = false;
          break;
        }
        got.bytes.append(value, static_cast<std::size_t>(length));
      }
      if (reply->bytes_after == 0 || length <= 0) break;
      offset += static_cast<std::uint32_t>(length) / 4;
    }
    if (!got.complete) {
      got.bytes.clear();
      got.bytes.shrink_to_fit();
    }
    return got;
  }

  void delete_property() {
    xcb_delete_property(c_, window_, property_);
    xcb_flush(c_);
  }

  // Reads the read's property and deletes it.
  Property take_property() {
    Property got = read_property();
    delete_property();
    return got;
  }

  LeftWindow* left_window(xcb_window_t window) {
    for (LeftWindow& left : left_) {
      if (left.window == window) return &left;
    }
    return nullptr;
  }

  // An event of a window left behind: a late answer, or an increment of one, is taken (its
  // property deleted) on a window that still takes them, and the window falls silent once the
  // largest text a paste takes has come to it. Anything else of the read's own window that is no
  // answer it waits for (a second answer of an owner) is dropped.
  void handle_stale(const xcb_generic_event_t* event) {
    const std::uint8_t type = event->response_type & 0x7f;
    if (type == XCB_SELECTION_NOTIFY) {
      const auto* notify = reinterpret_cast<const xcb_selection_notify_event_t*>(event);
      LeftWindow* left = left_window(notify->requestor);
      if (left && !left->silent && notify->property != XCB_ATOM_NONE) {
        xcb_delete_property(c_, left->window, notify->property);
        xcb_flush(c_);
      }
    } else if (type == XCB_PROPERTY_NOTIFY) {
      const auto* notify = reinterpret_cast<const xcb_property_notify_event_t*>(event);
      LeftWindow* left = left_window(notify->window);
      if (!left || left->silent || notify->atom != property_ || notify->state != XCB_PROPERTY_NEW_VALUE) return;
      // Only its length is asked for.
      auto reply = reply_of<xcb_get_property_reply_t>(
          xcb_get_property(c_, 0, left->window, property_, XCB_GET_PROPERTY_TYPE_ANY, 0, 0).sequence);
      left->taken += reply ? reply->bytes_after : 0;
      if (left->taken > max_clipboard_text_bytes) {
        left->silent = true;
        quiet(left->window);
        return;
      }
      xcb_delete_property(c_, left->window, property_);
      xcb_flush(c_);
    }
  }

  void drain_stale() {
    while (xcb_generic_event_t* raw = xcb_poll_for_event(c_)) {
      Reply<xcb_generic_event_t> event(raw);
      handle_stale(event.get());
    }
  }

  // The next event, waiting for it until `deadline`; null when none came or the reader is stopping.
  xcb_generic_event_t* next_event(Clock::time_point deadline) {
    while (true) {
      if (xcb_generic_event_t* event = xcb_poll_for_event(c_)) return event;
      if (xcb_connection_has_error(c_) || stop_.raised()) return nullptr;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return nullptr;
      pollfd wait[2] = {{xcb_get_file_descriptor(c_), POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
      if (::poll(wait, 2, static_cast<int>(std::min<long long>(left, 1000))) < 0 && errno != EINTR) return nullptr;
    }
  }

  xcb_connection_t* c_;
  xcb_window_t root_;
  const base::net::StopSignal& stop_;
  std::chrono::milliseconds limit_;
  xcb_window_t window_ = XCB_WINDOW_NONE;
  std::vector<LeftWindow> left_;
  xcb_atom_t clipboard_ = XCB_ATOM_NONE, targets_ = XCB_ATOM_NONE, incr_ = XCB_ATOM_NONE;
  xcb_atom_t property_ = XCB_ATOM_NONE, time_property_ = XCB_ATOM_NONE;
  xcb_window_t owner_ = XCB_WINDOW_NONE;
  xcb_timestamp_t time_ = XCB_CURRENT_TIME;
  Clock::time_point next_look_{};
};

// The worker: one connection for as long as the reader lives, one read per request.
void serve_reads(std::string display, std::chrono::milliseconds limit, std::shared_ptr<base::net::StopSignal> stop,
                 base::Receiver<int> requests, base::Sender<ClipboardAnswer> answers) {
  xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
  const bool connected = connection && !xcb_connection_has_error(connection);
  std::optional<Transfer> transfer;
  if (connected) {
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    transfer.emplace(connection, screen->root, *stop, limit);
    if (!transfer->intern_atoms()) transfer.reset();
  }
  while (std::optional<int> request = requests.recv()) {
    ClipboardAnswer answer = transfer ? transfer->read()
                                      : ClipboardAnswer{PasteOutcome::unreadable, {},
                                                        fmt::format("the X display {} could not be reached", display)};
    if (stop->raised() || !answers.send(std::move(answer))) break;
  }
  transfer.reset();
  if (connection) xcb_disconnect(connection);
}

}  // namespace

ClipboardReader::ClipboardReader(std::string display, std::chrono::milliseconds limit, std::function<void()> on_answer)
    : limit_(limit) {
  auto stop = base::net::StopSignal::create();
  if (!stop) return;
  stop_ = std::make_shared<base::net::StopSignal>(std::move(*stop));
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
  // The worker ends at once: its request channel closes, and a read under way waits on the stop
  // beside its connection.
  if (stop_) stop_->raise();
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
