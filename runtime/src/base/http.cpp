/*
 * Performs blocking HTTPS transfers on libcurl easy handles, with three entry paths: streamed or
 * collected GETs, form POSTs with secret bodies, and general exchanges. These paths share one-time
 * library set-up and a common set of options, then add their own callbacks and a small state
 * struct on the stack that libcurl hands back as the user pointer. The callbacks enforce bounds
 * and stop a transfer by returning a byte count that differs from what they were given. Because
 * libcurl reports such a stop as a write error, the caller of curl_easy_perform reads the state
 * struct to tell a deliberate stop from a real failure.
 */
#include "base/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <vector>

namespace base::http {
namespace {

// libcurl's global set-up is done once, before the first handle, whichever thread asks first.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State shared between get_to and its callbacks for one transfer. It holds pointers to the
// caller's sinks and stop controls, so those must outlive curl_easy_perform. The order of the
// fields matters, since get_to fills them by position.
struct Transfer {
  const Sink* sink = nullptr;
  const std::stop_token* stop = nullptr;
  const std::function<bool()>* proceed = nullptr;
  bool sink_ended = false;
  const HeadSink* head = nullptr;
  CURL* curl = nullptr;
  bool head_told = false;
  std::vector<std::pair<std::string, std::string>> headers;
};

// Cuts blanks from both ends and line endings from the back, as libcurl passes header lines with
// their CR LF: " 12\r\n" becomes "12". The result is a view into the given text, so callers copy
// it before the callback returns.
std::string_view trim_blank(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// Each header line, the blank line that ends the head included; the head is told at that line
// of the first final (non-1xx) response.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  const std::string_view line(data, bytes);
  // Without a head sink nothing is collected. Once the head has been told, later lines such as
  // trailers after a chunked body are accepted but ignored, which keeps the head sink to a single
  // call.
  if (transfer->head == nullptr || transfer->head_told) return bytes;
  if (line.starts_with("HTTP/")) {
    // A status line opens a new response, so lines gathered from an interim one are dropped and do
    // not mix with the final headers.
    transfer->headers.clear();
    return bytes;
  }
  if (line != "\r\n" && line != "\n") {
    // A line without a colon is skipped. Only the first colon separates, so a value such as "a:b"
    // stays whole.
    if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      transfer->headers.emplace_back(std::string(trim_blank(line.substr(0, colon))),
                                     std::string(trim_blank(line.substr(colon + 1))));
    }
    return bytes;
  }
  Head head;
  curl_easy_getinfo(transfer->curl, CURLINFO_RESPONSE_CODE, &head.status);
  if (head.status >= 100 && head.status < 200) return bytes;
  // libcurl gives -1 when the response names no length, which leaves content_length empty; an
  // announced length of 0 is still recorded.
  curl_off_t length = -1;
  if (curl_easy_getinfo(transfer->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0) {
    head.content_length = static_cast<std::uint64_t>(length);
  }
  head.headers = std::move(transfer->headers);
  if (head.status >= 300 && head.status < 400) {
    char* target = nullptr;
    // The string belongs to the handle, so it is copied into the head.
    if (curl_easy_getinfo(transfer->curl, CURLINFO_REDIRECT_URL, &target) == CURLE_OK && target != nullptr) {
      head.redirect_url = target;
    }
  }
  // Set before the sink is asked, so the head counts as told whichever way the sink answers.
  transfer->head_told = true;
  if (!(*transfer->head)(head)) {
    // Marks the short count below as a wanted end, so get_to answers with the status and not an
    // error.
    transfer->sink_ended = true;
    return 0;
  }
  return bytes;
}

// Passes a piece straight to the sink without keeping it; the view is valid only during the call.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  if (transfer->sink_ended) return 0;
  if (!(*transfer->sink)(std::string_view(data, bytes))) {
    transfer->sink_ended = true;
    return 0;  // libcurl ends the transfer with a write error, which is not reported as one
  }
  return bytes;
}

// A non-zero result makes libcurl end with CURLE_ABORTED_BY_CALLBACK, which get_to turns into the
// cancelled text. The stop token is asked first, and an empty `proceed` is skipped because calling
// an empty std::function throws.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<Transfer*>(user);
  if (transfer->stop->stop_requested()) return 1;
  return transfer->proceed != nullptr && *transfer->proceed && !(*transfer->proceed)() ? 1 : 0;
}

// Lets a unique_ptr own the easy handle, so early returns clean it up too.
struct HandleDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

// What every request sets: https only, no redirects, no signals for time-outs (worker threads; the
// threaded resolver needs none), the time limits, the user agent and the trust anchors, with the
// peer and its host name checked. The first option that fails, or CURLE_OK.
CURLcode set_shared_options(CURL* curl, const Request& request, char* error_text) {
  CURLcode setup = CURLE_OK;
  // After the first failure the remaining options are skipped, so the code returned names the
  // original cause.
  const auto set = [&](CURLoption option, auto value) {
    if (setup == CURLE_OK) setup = curl_easy_setopt(curl, option, value);
  };
  set(CURLOPT_ERRORBUFFER, error_text);
  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  if (request.connect_timeout) set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout->count()));
  if (!request.user_agent.empty()) set(CURLOPT_USERAGENT, request.user_agent.c_str());
  // Setting the file alone would leave a default certificate directory in use beside it; clearing
  // CAPATH makes the given file the replacement.
  if (request.trust_anchors) {
    set(CURLOPT_CAINFO, request.trust_anchors->c_str());
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  return setup;
}

}  // namespace

// The empty HeadSink becomes a null pointer in the transfer, so on_header lets the lines pass
// without parsing them.
Result<long> get_to(const Request& request, const Sink& sink) { return get_to(request, HeadSink{}, sink); }

Result<long> get_to(const Request& request, const HeadSink& head, const Sink& sink) {
  global_init();
  std::unique_ptr<CURL, HandleDeleter> handle(curl_easy_init());
  if (!handle) return fail("Cannot create an HTTP client");
  CURL* curl = handle.get();

  // The callbacks receive this object's address, so it must stay in place until curl_easy_perform
  // returns.
  Transfer transfer{&sink, &request.stop, &request.proceed, false, head ? &head : nullptr, curl, false};
  // Starts zeroed, so an empty first character later means that libcurl wrote no detailed sentence
  // and the general text for the code is used.
  char error_text[CURL_ERROR_SIZE] = {};
  const auto set = [&](CURLoption option, auto value) { return curl_easy_setopt(curl, option, value); };
  CURLcode setup = CURLE_OK;
  const auto apply = [&](CURLcode code) {
    if (setup == CURLE_OK) setup = code;
  };
  apply(set_shared_options(curl, request, error_text));
  // libcurl does not copy the header list, so it has to live until the transfer is over.
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> extra(nullptr, curl_slist_free_all);
  for (const std::string& line : request.headers) {
    // On failure the append returns null and leaves the old list with its owner. On success it
    // returns the head of the same list, so ownership is released before the reset; resetting
    // directly would free the list just extended.
    curl_slist* grown = curl_slist_append(extra.get(), line.c_str());
    if (grown == nullptr) return fail("Cannot create an HTTP client");
    (void)extra.release();
    extra.reset(grown);
  }
  if (extra) apply(set(CURLOPT_HTTPHEADER, extra.get()));
  if (request.no_proxy) apply(set(CURLOPT_PROXY, ""));
  apply(set(CURLOPT_WRITEFUNCTION, &on_body));
  apply(set(CURLOPT_WRITEDATA, &transfer));
  apply(set(CURLOPT_HEADERFUNCTION, &on_header));
  apply(set(CURLOPT_HEADERDATA, &transfer));
  // libcurl calls the progress function only when this option is 0; without it neither the stop
  // token nor `proceed` would be asked.
  apply(set(CURLOPT_NOPROGRESS, 0L));
  apply(set(CURLOPT_XFERINFOFUNCTION, &on_progress));
  apply(set(CURLOPT_XFERINFODATA, &transfer));
  if (setup != CURLE_OK) return fail(curl_easy_strerror(setup));

  const CURLcode result = curl_easy_perform(curl);
  // A write error counts as success only if a sink asked for the end. The status is then read
  // below as after a full transfer.
  if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && transfer.sink_ended)) {
    if (result == CURLE_ABORTED_BY_CALLBACK) return fail(std::string(cancelled_text));
    return fail(error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(result)));
  }
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

// Collects the body through a sink that stops the transfer once the bound is passed, so the caller
// recognises an oversized body by its size being max_body + 1.
Result<Response> get(const Request& request, std::size_t max_body) {
  Response response;
  const Sink keep = [&](std::string_view piece) {
    // Room is at least 1 here, since the sink is not called again after going over. With max_body
    // 10 and 8 bytes held, a piece of 5 has room for 3, giving 11 bytes and ending the transfer. A
    // body of exactly 10 passes.
    const std::size_t room = max_body + 1 - response.body.size();
    response.body.append(piece.substr(0, room));
    return response.body.size() <= max_body;
  };
  auto status = get_to(request, keep);
  if (!status) return std::unexpected(status.error());
  response.status = *status;
  return response;
}

namespace {

// State of one form POST. `too_large` is set by the callbacks before they refuse data, and
// post_form reads it to tell a broken bound from a transport failure.
struct FormTransfer {
  const FormPost* post = nullptr;
  CURL* curl = nullptr;
  SecretBytes body;
  std::size_t header_count = 0;
  std::size_t header_bytes = 0;
  bool too_large = false;
};

// Counts the header lines of the current response against the bounds and, at the blank line ending
// the head, checks the announced length. Refusing there ends the transfer before body bytes are
// stored.
std::size_t on_form_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<FormTransfer*>(user);
  const std::size_t bytes = size * count;
  std::string_view line(data, bytes);
  if (line.starts_with("HTTP/")) {
    // A new response (after an interim 1xx one): its own headers are counted.
    transfer->header_count = 0;
    transfer->header_bytes = 0;
    return bytes;
  }
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(transfer->curl, CURLINFO_RESPONSE_CODE, &status);
    // The end of an interim head says nothing about the final body, so its length is not judged.
    if (status >= 100 && status < 200) return bytes;
    curl_off_t length = -1;
    if (curl_easy_getinfo(transfer->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0 &&
        static_cast<std::uint64_t>(length) > transfer->post->max_body) {
      transfer->too_large = true;
      return 0;
    }
    return bytes;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  const std::size_t colon = line.find(':');
  // A line without a colon counts in full as a name, so it still uses up the byte allowance.
  std::string_view name = colon == std::string_view::npos ? line : line.substr(0, colon);
  std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  ++transfer->header_count;
  // The colon, surrounding blanks and line ending are not counted: "ETag: abc" adds 4 + 3 = 7.
  // Reaching a limit exactly is allowed; only going past it is refused.
  transfer->header_bytes += name.size() + value.size();
  if (transfer->header_count > transfer->post->max_header_count ||
      transfer->header_bytes > transfer->post->max_header_bytes) {
    transfer->too_large = true;
    return 0;
  }
  return bytes;
}

// Refuses a piece that would cross the bound as a whole, where the other paths keep one byte over:
// with a bound of 10 and 8 bytes held, a piece of 5 is not stored. This also covers bodies that
// announce no length.
std::size_t on_form_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<FormTransfer*>(user);
  const std::size_t bytes = size * count;
  if (transfer->body.size() + bytes > transfer->post->max_body) {
    transfer->too_large = true;
    return 0;
  }
  transfer->body.insert(transfer->body.end(), data, data + bytes);
  return bytes;
}

struct HeaderListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

// Sends the form and sorts failures by what the server may have seen, which lets a caller decide
// whether repeating the request could submit it twice. Failures before the transfer starts are
// reported as NotConnected.
base::Expected<FormAnswer, PostFailure> post_form(const FormPost& post) {
  const auto failure = [](PostFailureKind kind, std::string sentence) {
    return std::unexpected(PostFailure{kind, std::move(sentence)});
  };
  global_init();
  std::unique_ptr<CURL, HandleDeleter> handle(curl_easy_init());
  if (!handle) return failure(PostFailureKind::NotConnected, "Cannot create an HTTP client");
  CURL* curl = handle.get();
  const Request& request = post.request;

  std::unique_ptr<curl_slist, HeaderListDeleter> headers;
  std::vector<const char*> lines;
  for (const std::string& header : post.headers) lines.push_back(header.c_str());
  lines.push_back("Content-Type: application/x-www-form-urlencoded");
  // A name with nothing after the colon removes libcurl's own header, so it does not send "Expect:
  // 100-continue" and wait for an interim answer before the body.
  lines.push_back("Expect:");
  for (const char* header : lines) {
    curl_slist* grown = curl_slist_append(headers.get(), header);
    if (!grown) return failure(PostFailureKind::NotConnected, "Cannot create an HTTP client");
    (void)headers.release();
    headers.reset(grown);
  }

  FormTransfer transfer;
  transfer.post = &post;
  transfer.curl = curl;
  // Reserved up front so that pieces within the bound are added without moving the buffer.
  transfer.body.reserve(post.max_body + 1);
  char error_text[CURL_ERROR_SIZE] = {};
  const auto set = [&](CURLoption option, auto value) { return curl_easy_setopt(curl, option, value); };
  CURLcode setup = CURLE_OK;
  const auto apply = [&](CURLcode code) {
    if (setup == CURLE_OK) setup = code;
  };
  apply(set_shared_options(curl, request, error_text));
  // An empty proxy turns off every proxy, those named by the environment included.
  apply(set(CURLOPT_PROXY, ""));
  apply(set(CURLOPT_POST, 1L));
  // libcurl keeps this pointer without copying the bytes, so the caller's `post` must stay
  // unchanged during the call. The explicit size below spares it from looking for a terminating
  // zero.
  apply(set(CURLOPT_POSTFIELDS, post.body.str().data()));
  apply(set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post.body.size())));
  apply(set(CURLOPT_HTTPHEADER, headers.get()));
  apply(set(CURLOPT_WRITEFUNCTION, &on_form_body));
  apply(set(CURLOPT_WRITEDATA, &transfer));
  apply(set(CURLOPT_HEADERFUNCTION, &on_form_header));
  apply(set(CURLOPT_HEADERDATA, &transfer));
  if (setup != CURLE_OK) return failure(PostFailureKind::NotConnected, curl_easy_strerror(setup));

  const CURLcode result = curl_easy_perform(curl);
  // Checked before the result code, because a refusal by the callbacks also arrives as a write
  // error and would otherwise be reported as Failed.
  if (transfer.too_large) return failure(PostFailureKind::TooLarge, "The answer is larger than allowed");
  if (result != CURLE_OK) {
    std::string sentence = error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(result));
    // Nothing was sent until the connection, TLS included, was ready to carry the request.
    curl_off_t ready = 0;
    // The time stays 0 if resolving, connecting or the TLS handshake did not finish, so a time-out
    // while connecting gives NotConnected, and one while waiting for the answer gives Failed.
    const bool connected =
        curl_easy_getinfo(curl, CURLINFO_PRETRANSFER_TIME_T, &ready) == CURLE_OK && ready > 0;
    return failure(connected ? PostFailureKind::Failed : PostFailureKind::NotConnected, std::move(sentence));
  }
  FormAnswer answer;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  answer.body = SecretText(text_view(transfer.body));
  return answer;
}

namespace {

// State of one exchange. `head_seen` separates a lost body from no answer at all when the transfer
// fails.
struct ExchangeTransfer {
  std::size_t max_body = 0;
  std::string body;
  bool head_seen = false;
};

std::size_t on_exchange_header(char*, std::size_t size, std::size_t count, void* user) {
  static_cast<ExchangeTransfer*>(user)->head_seen = true;
  return size * count;
}

std::size_t on_exchange_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<ExchangeTransfer*>(user);
  const std::size_t bytes = size * count;
  // Does not drop below 1, as a body over the bound has already ended the transfer by returning 0.
  const std::size_t room = transfer->max_body + 1 - transfer->body.size();
  transfer->body.append(data, std::min(bytes, room));
  // One byte past the bound is enough to know; the rest is not read.
  return transfer->body.size() > transfer->max_body ? 0 : bytes;
}

}  // namespace

// Runs a request of the given method. Passing the body bound is no failure here: the answer then
// carries max_body + 1 bytes, and its status is still filled in.
base::Expected<ExchangeAnswer, ExchangeFailure> exchange(const Exchange& exchange) {
  const auto failure = [](ExchangeFailureKind kind, std::string sentence) {
    return std::unexpected(ExchangeFailure{kind, std::move(sentence)});
  };
  global_init();
  std::unique_ptr<CURL, HandleDeleter> handle(curl_easy_init());
  if (!handle) return failure(ExchangeFailureKind::NoAnswer, "Cannot create an HTTP client");
  CURL* curl = handle.get();

  std::unique_ptr<curl_slist, HeaderListDeleter> headers;
  std::vector<const char*> lines;
  for (const std::string& header : exchange.headers) lines.push_back(header.c_str());
  lines.push_back("Expect:");
  for (const char* header : lines) {
    curl_slist* grown = curl_slist_append(headers.get(), header);
    if (!grown) return failure(ExchangeFailureKind::NoAnswer, "Cannot create an HTTP client");
    (void)headers.release();
    headers.reset(grown);
  }

  ExchangeTransfer transfer;
  transfer.max_body = exchange.max_body;
  char error_text[CURL_ERROR_SIZE] = {};
  CURLcode setup = CURLE_OK;
  const auto set = [&](CURLoption option, auto value) {
    if (setup == CURLE_OK) setup = curl_easy_setopt(curl, option, value);
  };
  setup = set_shared_options(curl, exchange.request, error_text);
  if (exchange.request.no_proxy) set(CURLOPT_PROXY, "");
  if (exchange.body) {
    set(CURLOPT_POSTFIELDS, exchange.body->data());
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(exchange.body->size()));
  }
  // A GET without a body is libcurl's default. Setting post fields would turn the request into a
  // POST, so the method is named explicitly whenever there is a body, even for GET.
  if (exchange.method != "GET" || exchange.body) set(CURLOPT_CUSTOMREQUEST, exchange.method.c_str());
  set(CURLOPT_HTTPHEADER, headers.get());
  set(CURLOPT_WRITEFUNCTION, &on_exchange_body);
  set(CURLOPT_WRITEDATA, &transfer);
  set(CURLOPT_HEADERFUNCTION, &on_exchange_header);
  set(CURLOPT_HEADERDATA, &transfer);
  if (setup != CURLE_OK) return failure(ExchangeFailureKind::NoAnswer, curl_easy_strerror(setup));

  const CURLcode result = curl_easy_perform(curl);
  // Recognises the stop made by on_exchange_body from the stored size, so its write error is not
  // taken for a lost body.
  const bool stopped_at_bound = transfer.body.size() > exchange.max_body;
  if (result != CURLE_OK && !stopped_at_bound) {
    std::string sentence = error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(result));
    return failure(transfer.head_seen ? ExchangeFailureKind::BodyLost : ExchangeFailureKind::NoAnswer,
                   std::move(sentence));
  }
  ExchangeAnswer answer;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  answer.body = std::move(transfer.body);
  return answer;
}

std::optional<std::string> Head::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // Lengths are compared first, because std::equal reads as many characters from `name` as the
    // key has.
    if (key.size() == name.size() &&
        std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
          // The casts are needed because std::tolower is undefined for negative values, which a
          // plain char above 127 may have.
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return value;
    }
  }
  return std::nullopt;
}

std::string status_sentence(long status) { return fmt::format("Server answered with HTTP status {}", status); }

}  // namespace base::http
