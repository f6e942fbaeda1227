// `HttpTransport` over libcurl: TLS with certificate and host checks, HTTP/2
// where the server offers it, proxies from the usual environment variables
// (libcurl reads them itself), no redirects followed (the token would go
// along), and timeouts on connecting and on the whole request (the shorter
// of its own and the request's).
//
// Safe to use from several threads at once: each post takes an idle easy
// handle from a small pool (keeping its connection alive) or makes one.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "sync/github_projects/http.hpp"

namespace service::sync::github_projects {

struct CurlOptions {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  // GitHub ends a query after 10 s itself; a server silent for longer is
  // not answering.
  std::chrono::milliseconds request_timeout{std::chrono::seconds(15)};
};

class CurlTransport final : public HttpTransport {
 public:
  explicit CurlTransport(CurlOptions options = {});
  ~CurlTransport() override;

  [[nodiscard]] std::expected<HttpResponse, HttpFailure> post(
      const HttpRequest& request) override;

 private:
  struct Handle;
  struct HandleDeleter {
    void operator()(Handle* handle) const;
  };
  using HandlePtr = std::unique_ptr<Handle, HandleDeleter>;

  CurlOptions options_;
  std::mutex mutex_;
  std::vector<HandlePtr> idle_;
};

}  // namespace service::sync::github_projects
