// The small HTTP layer under the GitHub source: one POST of a body with
// headers, answered by a status, headers and a body, or a transport failure.
//
// The source's logic (pages, cursors, errors, retries) runs against any
// implementation; tests give it a fake, the tool gives it `CurlTransport`.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace service::sync::github_projects {

struct HttpHeader {
  std::string name{};  // lower case in responses
  std::string value{};
};

struct HttpRequest {
  std::string url{};
  std::vector<HttpHeader> headers{};
  std::string body{};
  // The most this request may take, if shorter than the transport's own
  // bound (zero: the transport's bound alone).
  std::chrono::milliseconds timeout{0};
  // Asked while the request is in flight (about once a second at the
  // least); true ends it as a failure. Empty: it runs to its end.
  std::function<bool()> cancelled{};
};

struct HttpResponse {
  long status{0};
  std::vector<HttpHeader> headers{};  // names lower-cased
  std::string body{};
};

// No answer came: the connection failed, timed out or broke. `message` says
// how, in the transport's words; it never holds a request header.
struct HttpFailure {
  std::string message{};
};

// Sends requests. Implementations must allow `post` from several threads at
// once, since one source may serve concurrent fetches.
class HttpTransport {
 public:
  HttpTransport() = default;
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;
  virtual ~HttpTransport() = default;

  [[nodiscard]] virtual std::expected<HttpResponse, HttpFailure> post(
      const HttpRequest& request) = 0;
};

// The value of the first header named `name` (lower case), if any.
[[nodiscard]] std::optional<std::string_view> find_header(
    const HttpResponse& response, std::string_view name);

}  // namespace service::sync::github_projects
