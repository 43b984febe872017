/*
 * Carries out HTTP exchanges over libcurl and turns each into a Response or an Error. Do checks
 * method, URL and headers first, borrows a transfer handle from the idle stack, sets its options
 * and runs it; while it runs, OnHeader and OnBody fill a Transfer on Do's stack. The outcome is
 * then sorted into a full response, a response with a broken body, or a failed request. Handles
 * return to the stack with their connections open, and a mutex guards that stack because calls may
 * run on several threads. DoRequest wraps the blocking call for coroutines.
 */
#include "pkg/httputils/httputils.h"

#include <curl/curl.h>

#include <array>
#include <boost/beast/http/status.hpp>
#include <boost/url/parse.hpp>
#include <charconv>
#include <cstring>
#include <memory>

#include "core/runtime/runtime.h"
#include "core/strings/strings.h"

namespace tav::httputils {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // Line endings are stripped at the back alone, because libcurl hands over each header line with
  // its CR LF still attached.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// RFC 9110 token: methods and header names.
bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    // Read as unsigned, bytes from 0x80 up also fall under c >= 0x7f, so non-ASCII text is
    // refused. NUL is refused here too, before strchr, which would match it against the string's
    // terminator.
    if (c <= ' ' || c >= 0x7f) return false;
    if (std::strchr("\"(),/:;<=>?@[\\]{}", c) != nullptr) return false;
  }
  return true;
}

// A header value must not break out of its line.
bool IsFieldValue(std::string_view s) {
  for (unsigned char c : s) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

// The method as an error names the operation: "Get", "Post".
std::string OpName(std::string_view method) {
  std::string op(method);
  for (size_t i = 0; i < op.size(); ++i) {
    char& c = op[i];
    if (i == 0 && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (i > 0 && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return op;
}

// Gives each failure the same shape: method "GET", url U and why "no Host in request URL" become:
// Get "U": no Host in request URL.
errors::Error RequestError(std::string_view method, std::string_view url, std::string_view why) {
  return errors::Error::New(fmt::format("{} \"{}\": {}", OpName(method), url, why));
}

// Only absolute http and https URLs with a host: an address written without its scheme is refused,
// not guessed.
errors::Error CheckUrl(std::string_view method, std::string_view url) {
  // The grammar demands a scheme, so "host/path" fails to parse and is reported with an empty
  // scheme name.
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return RequestError(method, url, "unsupported protocol scheme \"\"");
  const auto scheme = parsed->scheme_id();
  if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https) {
    return RequestError(method, url, fmt::format("unsupported protocol scheme \"{}\"", parsed->scheme()));
  }
  if (!parsed->has_authority() || parsed->encoded_host().empty()) {
    return RequestError(method, url, "no Host in request URL");
  }
  return {};
}

std::string StandardReason(int code) {
  std::string_view reason =
      boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(code));
  // Beast answers this marker for codes it does not know; returning an empty text keeps the marker
  // out of Status.
  if (reason == "<unknown-status>") return {};
  return std::string(reason);
}

bool IsRedirect(int code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

// The state of one exchange, filled by libcurl's callbacks.
struct Transfer {
  Response resp;
  bool headers_done = false;
  size_t max_body = 0;  // 0: no cap
  bool too_large = false;
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // Body never grows past max_body, so the subtraction cannot wrap. With a cap of 10 and 8 bytes
  // held, a chunk of 3 exceeds the 2 left and is refused whole, while a chunk of 2 still fits.
  if (t->max_body > 0 && n > t->max_body - t->resp.Body.size()) {
    // Returning less than was handed over ends the transfer.
    t->too_large = true;
    return 0;
  }
  t->resp.Body.append(data, n);
  return n;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line = Trim(std::string_view(data, size * count));
  if (line.starts_with("HTTP/")) {
    // A new response: an interim one, or the next after a redirect, replaces what came before.
    t->resp.Headers.clear();
    t->headers_done = false;
    // Splits the status line at its first two spaces. "HTTP/1.1 404 Not Found" gives Proto
    // "HTTP/1.1", code 404 and reason "Not Found"; "HTTP/2 200" has no second space, so the reason
    // is looked up and Status becomes "200 OK".
    std::string_view rest = line;
    const size_t sp = rest.find(' ');
    t->resp.Proto = std::string(rest.substr(0, sp));
    rest = sp == std::string_view::npos ? std::string_view() : Trim(rest.substr(sp + 1));
    const size_t sp2 = rest.find(' ');
    const std::string_view code_text = rest.substr(0, sp2);
    int code = 0;
    // Text that is not a number leaves code at 0, which the check for a final response below does
    // not accept.
    std::from_chars(code_text.data(), code_text.data() + code_text.size(), code);
    std::string reason(sp2 == std::string_view::npos ? std::string_view() : Trim(rest.substr(sp2 + 1)));
    if (reason.empty()) reason = StandardReason(code);
    t->resp.StatusCode = code;
    t->resp.Status = fmt::format("{} {}", code, reason);
  } else if (line.empty()) {
    // The blank line closes a header block. Interim answers such as 100 or 103 leave the flag
    // false, so a transfer that breaks after one of them counts as having no response.
    t->headers_done = t->resp.StatusCode >= 200;
  } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
    t->resp.Headers.emplace_back(std::string(Trim(line.substr(0, colon))),
                                 std::string(Trim(line.substr(colon + 1))));
  }
  return size * count;
}

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

bool Append(Slist& list, const std::string& line) {
  // libcurl returns the head of the list, which is the same pointer once the list is non-empty.
  // Ownership must be released before reset, or reset would free the list just extended. On
  // failure the old list is untouched and still owned.
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (next == nullptr) return false;
  (void)list.release();
  list.reset(next);
  return true;
}

}  // namespace

// The view points into Headers, so it is valid only while this Response lives and its headers stay
// unchanged.
std::string_view Response::Header(std::string_view name) const {
  for (const auto& [k, v] : Headers) {
    if (strings::EqualFold(k, name)) return v;
  }
  return {};
}

errors::Result<std::string_view> Response::ReadBody() const {
  // A cut-short body is reported as a failure here, though the bytes that did arrive remain
  // readable in Body.
  if (BodyError) return errors::Fail(BodyError);
  return std::string_view(Body);
}

// DNS answers and TLS sessions are shared by every handle; connections stay with the handle that
// opened them, which the idle stack hands to the next call.
struct Client::Share {
  CURLSH* sh = nullptr;
  // One mutex for each kind of shared data, indexed by libcurl's own constant, so that a DNS
  // lookup does not wait for a TLS session access.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Share*>(user)->locks[static_cast<size_t>(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Share*>(user)->locks[static_cast<size_t>(data)].unlock();
  }
};

Client::Client(size_t max_idle) : max_idle_(max_idle), share_(new Share) {
  static std::once_flag global_init;
  // curl_global_init must finish before other libcurl calls, and once is enough however many
  // clients are built.
  std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  share_->sh = curl_share_init();
  // Without a share object the client still works: Do then sets a null share and each handle keeps
  // its own caches.
  if (share_->sh != nullptr) {
    curl_share_setopt(share_->sh, CURLSHOPT_LOCKFUNC, &Share::Lock);
    curl_share_setopt(share_->sh, CURLSHOPT_UNLOCKFUNC, &Share::Unlock);
    curl_share_setopt(share_->sh, CURLSHOPT_USERDATA, share_);
    curl_share_setopt(share_->sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_->sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
}

Client::~Client() {
  // Handles go first, because a share still attached to a handle cannot be cleaned up, and
  // cleaning a handle may call the lock functions. The Share with its mutexes therefore goes last.
  for (void* h : idle_) curl_easy_cleanup(static_cast<CURL*>(h));
  if (share_->sh != nullptr) curl_share_cleanup(share_->sh);
  delete share_;
}

Client& Client::Default() {
  static Client* client = new Client();
  return *client;
}

void* Client::Acquire() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      void* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  // Created outside the lock, so a slow start does not hold up other threads. The result is null
  // when libcurl cannot make a handle, and the caller must check for that.
  return curl_easy_init();
}

void Client::Release(void* handle) {
  // Options go back to their defaults; the handle keeps its live connections.
  curl_easy_reset(static_cast<CURL*>(handle));
  {
    std::lock_guard lock(mu_);
    // Beyond max_idle_ the handle is closed below, outside the lock, together with its
    // connections. With a limit of 0 no handle is ever kept.
    if (idle_.size() < max_idle_) {
      idle_.push_back(handle);
      return;
    }
  }
  curl_easy_cleanup(static_cast<CURL*>(handle));
}

errors::Result<Response> Client::Do(std::string_view method, std::string_view url, const Header& headers,
                                    std::string_view body, Limits limits) {
  if (!IsToken(method)) return errors::Fail(fmt::format("net/http: invalid method \"{}\"", method));
  if (auto err = CheckUrl(method, url)) return errors::Fail(err);

  Slist list;
  bool has_content_type = false;
  for (const auto& [name, value] : headers) {
    if (!IsToken(name)) return errors::Fail(fmt::format("net/http: invalid header field name \"{}\"", name));
    if (!IsFieldValue(value)) {
      return errors::Fail(fmt::format("net/http: invalid header field value for \"{}\"", name));
    }
    if (strings::EqualFold(name, "Content-Type")) has_content_type = true;
    // "Name;" is libcurl's way of sending a header with an empty value.
    if (!Append(list, value.empty() ? name + ";" : name + ": " + value)) return errors::Fail("out of memory");
  }
  // An empty GET or HEAD goes without a body; other methods send one even when it has zero bytes,
  // so an empty POST still states its length.
  const bool send_body = !body.empty() || (method != "GET" && method != "HEAD");
  // No 100-continue round trip, and no form Content-Type the caller did not ask for.
  if (!Append(list, "Expect:")) return errors::Fail("out of memory");
  // A name with a colon and no value tells libcurl to drop the header it would otherwise add by
  // itself.
  if (send_body && !has_content_type && !Append(list, "Content-Type:")) return errors::Fail("out of memory");

  CURL* h = static_cast<CURL*>(Acquire());
  if (h == nullptr) return errors::Fail(RequestError(method, url, "cannot create a transfer"));
  // Gives the handle back on every return below, failures included. Being declared after list, it
  // runs before the header list is freed.
  struct Return {
    Client* c;
    CURL* h;
    ~Return() { c->Release(h); }
  } give_back{this, h};

  const std::string url_text(url);
  const std::string method_text(method);
  Transfer t;
  t.max_body = limits.MaxBodyBytes;
  // Starts empty so that the code after the transfer can tell whether libcurl wrote a message of
  // its own.
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_SHARE, share_->sh);
  curl_easy_setopt(h, CURLOPT_URL, url_text.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // The URL check saw just the first address; this holds redirect targets to the same two schemes.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.Timeout.count()));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // libcurl keeps the pointer without copying the list, so list must live until the transfer ends.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (!send_body) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    // The explicit size lets a body contain NUL bytes and spares the view a terminator. The bytes
    // are not copied either, so body must outlive the transfer.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    // A PUT or DELETE with a body runs as a POST transfer whose method word is replaced.
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method_text.c_str());
  }

  const CURLcode rc = curl_easy_perform(h);
  long connects = 0;
  // Counted before the result is looked at, so connections opened by a failed exchange are
  // included. Redirects can make it more than one for a single call.
  if (curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK && connects > 0) {
    connections_opened_.fetch_add(connects);
  }
  if (rc == CURLE_OK) return std::move(t.resp);

  // The cap comes first because libcurl sees only a refused write and would describe it as a write
  // error.
  const std::string why = t.too_large ? fmt::format("response body larger than {} bytes", limits.MaxBodyBytes)
                          : errbuf[0] != '\0' ? std::string(Trim(errbuf))
                                              : curl_easy_strerror(rc);
  // The status and headers of a final response arrived and the body broke off: that is a response
  // whose body cannot be read in full, not a failed request.
  if (t.headers_done && !(IsRedirect(t.resp.StatusCode) && !t.resp.Header("Location").empty())) {
    t.resp.BodyError = errors::Error::New(fmt::format("reading the response body: {}", why));
    return std::move(t.resp);
  }
  // A followed redirect ends here as well: if a 302 with a Location arrived and the next host
  // could not be reached, the stored 302 is not the answer, so the request fails. A 200 that timed
  // out midway was returned above.
  return errors::Fail(RequestError(method, url, why));
}

boost::asio::awaitable<errors::Result<Response>> DoRequest(boost::asio::thread_pool& pool, std::string method,
                                                           std::string url, Header headers, std::string body,
                                                           Limits limits) {
  // The work owns copies of everything it reads, so that it may finish after its caller has gone.
  auto work = [method = std::move(method), url = std::move(url), headers = std::move(headers),
               body = std::move(body),
               limits] { return Client::Default().Do(method, url, headers, body, limits); };
  // The coroutine waits while a pool thread runs the transfer, so the thread it started on is not
  // blocked.
  co_return co_await runtime::Blocking(pool, std::move(work));
}

}  // namespace tav::httputils
