/*
 * Finds a response header by exact name; the view returned points into the response, which must
 * outlive it.
 */
#include "sync/github_projects/http.hpp"

namespace service::sync::github_projects {

std::optional<std::string_view> find_header(const HttpResponse& response,
                                            std::string_view name) {
  for (const HttpHeader& header : response.headers) {
    if (header.name == name) return header.value;
  }
  return std::nullopt;
}

}  // namespace service::sync::github_projects
