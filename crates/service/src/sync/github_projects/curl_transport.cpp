#include "sync/github_projects/curl_transport.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "sync/github_ingest/text.hpp"

namespace service::sync::github_projects {

struct CurlTransport::Handle {
  CURL* easy{nullptr};
};

void CurlTransport::HandleDeleter::operator()(Handle* handle) const {
  if (handle->easy != nullptr) curl_easy_cleanup(handle->easy);
  delete handle;
}

namespace {

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// What the callbacks fill while a request runs.
struct Sink {
  HttpResponse response;
  bool too_large = false;
};

// A page of GitHub's is a few hundred kilobytes; a body past this is no
// answer of GitHub's, and holding it all would let a server fill the memory.
constexpr std::size_t MAX_BODY_BYTES = std::size_t{64} << 20;

std::size_t on_body(char* data, std::size_t size, std::size_t count,
                    void* user) {
  auto& sink = *static_cast<Sink*>(user);
  if (sink.response.body.size() + size * count > MAX_BODY_BYTES) {
    sink.too_large = true;
    return 0;  // libcurl then ends the transfer with CURLE_WRITE_ERROR
  }
  sink.response.body.append(data, size * count);
  return size * count;
}

std::string_view trim_space(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text[0]))) {
    text.remove_prefix(1);
  }
  while (!text.empty() &&
         std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  return text;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count,
                      void* user) {
  auto& headers = static_cast<Sink*>(user)->response.headers;
  const std::string_view line(data, size * count);
  // A status line starts the headers of a new response (after a 100 or a
  // proxy's CONNECT answer); only the last response's headers count.
  if (line.starts_with("HTTP/")) {
    headers.clear();
    return size * count;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return size * count;
  std::string name =
      github_ingest::ascii_lowercase(trim_space(line.substr(0, colon)));
  headers.push_back(
      {std::move(name), std::string(trim_space(line.substr(colon + 1)))});
  return size * count;
}

// Non-zero ends the transfer: its request was called off.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return (*static_cast<const std::function<bool()>*>(user))() ? 1 : 0;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

CurlTransport::CurlTransport(CurlOptions options) : options_(options) {
  global_init();
}

CurlTransport::~CurlTransport() = default;

std::expected<HttpResponse, HttpFailure> CurlTransport::post(
    const HttpRequest& request) {
  HandlePtr handle;
  {
    const std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      handle = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  if (!handle) {
    handle.reset(new Handle{curl_easy_init()});
    if (handle->easy == nullptr) {
      return std::unexpected(HttpFailure{"cannot create a libcurl handle"});
    }
  }
  CURL* easy = handle->easy;
  // A handle taken from the pool keeps its connections but no options.
  curl_easy_reset(easy);

  Slist headers;
  for (const HttpHeader& header : request.headers) {
    const std::string line = header.name + ": " + header.value;
    curl_slist* appended = curl_slist_append(headers.get(), line.c_str());
    if (appended == nullptr) {
      return std::unexpected(HttpFailure{"out of memory for the headers"});
    }
    (void)headers.release();
    headers.reset(appended);
  }
  // No "Expect: 100-continue" round trip before large bodies.
  if (curl_slist* appended = curl_slist_append(headers.get(), "Expect:")) {
    (void)headers.release();
    headers.reset(appended);
  }

  Sink sink;
  char error_text[CURL_ERROR_SIZE] = {};
  // libcurl reads 0 as "no limit": a bound that ran out is 1 ms.
  const auto timeout = [](std::chrono::milliseconds value) {
    return static_cast<long>(
        std::max<std::chrono::milliseconds::rep>(value.count(), 1));
  };
  // Every option in one place; each result is checked below.
  const CURLcode results[] = {
      curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_text),
      curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str()),
      curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https"),
      curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L),
      curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L),
      curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L),
      curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS),
      curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, ""),
      curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L),
      curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                       timeout(options_.connect_timeout)),
      curl_easy_setopt(
          easy, CURLOPT_TIMEOUT_MS,
          timeout(request.timeout.count() > 0
                      ? std::min(request.timeout, options_.request_timeout)
                      : options_.request_timeout)),
      curl_easy_setopt(easy, CURLOPT_POST, 1L),
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data()),
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size())),
      curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get()),
      curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body),
      curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink),
      curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header),
      curl_easy_setopt(easy, CURLOPT_HEADERDATA, &sink),
      // Plain HTTP is only ever spoken to loopback, which a proxy from the
      // environment must not see: the token would cross it in the clear.
      curl_easy_setopt(easy, CURLOPT_NOPROXY,
                       request.url.starts_with("https://") ? nullptr : "*"),
      // A request that may be called off is asked, as it goes, whether it is.
      curl_easy_setopt(easy, CURLOPT_NOPROGRESS, request.cancelled ? 0L : 1L),
      curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION,
                       request.cancelled ? on_progress : nullptr),
      curl_easy_setopt(
          easy, CURLOPT_XFERINFODATA,
          const_cast<void*>(static_cast<const void*>(&request.cancelled))),
  };
  for (const CURLcode result : results) {
    if (result != CURLE_OK) {
      return std::unexpected(
          HttpFailure{std::string("libcurl refused an option: ") +
                      curl_easy_strerror(result)});
    }
  }

  const CURLcode performed = curl_easy_perform(easy);
  if (sink.too_large) {
    return std::unexpected(HttpFailure{"the answer is larger than " +
                                       std::to_string(MAX_BODY_BYTES >> 20) +
                                       " MiB"});
  }
  if (performed == CURLE_ABORTED_BY_CALLBACK) {
    return std::unexpected(HttpFailure{"the request was called off"});
  }
  if (performed != CURLE_OK) {
    std::string message = error_text[0] != '\0'
                              ? std::string(error_text)
                              : std::string(curl_easy_strerror(performed));
    return std::unexpected(HttpFailure{std::move(message)});
  }
  long status = 0;
  if (const CURLcode got =
          curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
      got != CURLE_OK) {
    return std::unexpected(HttpFailure{curl_easy_strerror(got)});
  }
  sink.response.status = status;
  // Nothing of this request stays behind in the pooled handle.
  (void)curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  (void)curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  {
    const std::lock_guard lock(mutex_);
    idle_.push_back(std::move(handle));
  }
  return std::move(sink.response);
}

}  // namespace service::sync::github_projects
