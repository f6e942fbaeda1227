// The GitHub source over arbitrary answers: a first line "whole" or "ids",
// then the answers in order, each "STATUS[ RETRY-AFTER]\n" and its body (or
// "fail" for a failed connection), separated by lines "====". After the last
// answer every request fails, so each input ends.
//
// Properties: a read gives rows, one for each item of the item
// pages served that is neither archived nor redacted, each item once, none
// holding the token (nor do the names of unreadable fields); a read by id
// accounts for each id asked once, as a row, a missing or a hidden item; or
// one NotFound, Unauthorized or Transport whose text is a bounded
// line without control characters or the token. Nothing crashes or hangs.
#include <simdjson.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.hpp"
#include "sync/github_projects.hpp"
#include "sync/github_projects/answer.hpp"
#include "unescape.hpp"

namespace {

namespace gi = service::sync::github_ingest;
namespace gp = service::sync::github_projects;
using Answer = std::expected<gp::HttpResponse, gp::HttpFailure>;

constexpr std::string_view TOKEN = "ghp_FUZZtoken0123456789";
constexpr std::string_view SEPARATOR = "\n====\n";

Answer parse_answer(std::string_view text) {
  const std::size_t end = std::min(text.find('\n'), text.size());
  std::string_view line = text.substr(0, end);
  const std::string_view body = text.substr(std::min(end + 1, text.size()));
  if (line.starts_with("fail")) return std::unexpected(gp::HttpFailure{"fail"});
  gp::HttpResponse response{.status = 200, .body = std::string(body)};
  const std::size_t space = line.find(' ');
  long status = 0;
  for (const char c : line.substr(0, space)) {
    if (c < '0' || c > '9' || status > 999) break;
    status = status * 10 + (c - '0');
  }
  if (status > 0) response.status = status;
  if (space != std::string_view::npos) {
    response.headers.push_back(
        {"retry-after", std::string(line.substr(space + 1))});
    response.headers.push_back({"x-ratelimit-remaining", "0"});
    response.headers.push_back(
        {"x-ratelimit-reset", std::string(line.substr(space + 1))});
  }
  return response;
}

// The items an answer to an items page lists that are neither archived nor
// redacted.
std::size_t live_items(const std::string& body) {
  simdjson::dom::parser parser;
  simdjson::dom::element document;
  simdjson::dom::array nodes;
  if (parser.parse(body).get(document) != simdjson::SUCCESS ||
      document["data"]["repositoryOwner"]["projectV2"]["items"]["nodes"].get(
          nodes) != simdjson::SUCCESS) {
    return 0;
  }
  std::size_t count = 0;
  for (simdjson::dom::element node : nodes) {
    std::string_view type;
    bool archived = true;
    if (node["type"].get(type) == simdjson::SUCCESS && type != "REDACTED" &&
        node["isArchived"].get(archived) == simdjson::SUCCESS && !archived) {
      ++count;
    }
  }
  return count;
}

class FuzzTransport final : public gp::HttpTransport {
 public:
  explicit FuzzTransport(std::vector<Answer> answers)
      : answers_(std::move(answers)) {}
  Answer post(const gp::HttpRequest& request) override {
    if (next_ >= answers_.size()) {
      return std::unexpected(gp::HttpFailure{"no more answers"});
    }
    const Answer& answer = answers_[next_++];
    if (answer && answer->status == 200 &&
        request.body.find("items(first: 100, after:") != std::string::npos) {
      served_items += live_items(answer->body);
    }
    return answer;
  }
  std::size_t served_items{0};

 private:
  std::vector<Answer> answers_;
  std::size_t next_{0};
};

bool holds_control(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == '\x7f';
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const bool by_id = input.starts_with("ids");
  input.remove_prefix(std::min(input.find('\n') + 1, input.size()));
  std::vector<Answer> answers;
  while (!input.empty()) {
    const std::size_t end = std::min(input.find(SEPARATOR), input.size());
    answers.push_back(parse_answer(input.substr(0, end)));
    input.remove_prefix(std::min(end + SEPARATOR.size(), input.size()));
  }

  FuzzTransport transport(std::move(answers));
  // The clock moves a second with every look, so that waits and the
  // deadline run their course without sleeping.
  auto clock = std::chrono::system_clock::from_time_t(1'800'000'000);
  gp::GitHubProjectSource source(
      transport,
      {.token = std::string(TOKEN),
       .sleep = [&](std::chrono::milliseconds wait) { clock += wait; },
       .now = [&] { return clock += std::chrono::seconds(1); }});
  const std::vector<std::string> ids = {"PVTI_a", "PVTI_b", "PVTI_c"};
  const auto result = by_id ? source.fetch_items("octo", "1", ids)
                            : source.fetch_project("octo", "1");
  if (result) {
    if (!by_id) FUZZ_CHECK(result->rows.size() == transport.served_items);
    if (by_id) {
      FUZZ_CHECK(result->rows.size() + result->missing_items.size() +
                     result->hidden_items ==
                 ids.size());
    }
    std::set<std::string_view> row_ids;
    for (const gi::IngestRow& row : result->rows) {
      FUZZ_CHECK(row_ids.insert(row.row_id).second);
      FUZZ_CHECK(!by_id ||
                 std::find(ids.begin(), ids.end(), row.row_id) != ids.end());
      FUZZ_CHECK(row.row_id.find(TOKEN) == std::string::npos);
      for (const auto& [name, cell] : row.fields) {
        FUZZ_CHECK(cell.find(TOKEN) == std::string::npos);
      }
    }
    for (const std::string& field : result->unreadable_fields) {
      FUZZ_CHECK(field.find(TOKEN) == std::string::npos);
    }
    return 0;
  }
  if (const auto* failure = std::get_if<gi::Transport>(&result.error())) {
    const std::string& message = failure->message;
    // The cut comes after a whole character or escape, then "…".
    FUZZ_CHECK(message.size() <= gp::detail::MAX_MESSAGE_BYTES + 16);
    FUZZ_CHECK(!holds_control(message));
    FUZZ_CHECK(message.find(TOKEN) == std::string::npos);
    FUZZ_CHECK(service::fuzz::is_valid_utf8(message));
  }
  return 0;
}
