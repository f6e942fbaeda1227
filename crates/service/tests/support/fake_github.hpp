// A fake of GitHub's GraphQL endpoint on loopback, and bodies shaped as
// GitHub's answers are, for the GitHub Projects source's tests and benchmark.
//
// The server runs on threads of its own and records every request; its
// handler is called from those threads, one request at a time.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/json_text.hpp"

namespace service::test {

// Which of the source's questions a request asks, by its query's text.
enum class FakeQuery { Fields, Items, Nodes, List, Other };

// What the fake received, with the GraphQL variables it cares about.
struct FakeRequest {
  std::string authorization{};
  std::string user_agent{};
  std::string query{};
  std::optional<std::string> after{};  // the "after" variable, if a string
  std::string body{};
  FakeQuery kind{FakeQuery::Other};
  std::vector<std::string> fields{};     // the names in f0, f1, ...
  std::vector<std::string> ids{};        // the "ids" variable
  std::optional<std::string> project{};  // the "project" variable
};

// The request a body makes, as the fake server reads it.
[[nodiscard]] FakeRequest parse_request(std::string_view body);

struct FakeReply {
  int status{200};
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
};

// Answers request number `index` (from 0). Called on the server's threads
// until the server is destroyed: what it reads must outlive the server.
using FakeHandler =
    std::function<FakeReply(const FakeRequest& request, std::size_t index)>;

class FakeGitHub {
 public:
  // Listens on 127.0.0.1 at a free port until destroyed.
  explicit FakeGitHub(FakeHandler handler);
  ~FakeGitHub();
  FakeGitHub(const FakeGitHub&) = delete;
  FakeGitHub& operator=(const FakeGitHub&) = delete;

  // "http://127.0.0.1:PORT", to which the source adds "/graphql".
  [[nodiscard]] std::string endpoint() const;
  [[nodiscard]] std::vector<FakeRequest> requests() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A loopback port that accepts connections into its backlog and never
// answers: requests to it time out.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  [[nodiscard]] std::string endpoint() const;

 private:
  int socket_{-1};
  int port_{0};
};

// An endpoint on loopback where nothing listens: connections are refused.
[[nodiscard]] std::string refused_endpoint();

// --- bodies -----------------------------------------------------------------

// One item of a board: its node id, type, archived flag and the JSON objects
// of its field values (see the *_value helpers).
struct FakeItem {
  std::string id{};
  std::string type{"ISSUE"};
  bool archived{false};
  std::vector<std::string> values{};
  std::string updated_at{"2026-01-01T00:00:00Z"};  // GitHub's `updatedAt`
};

[[nodiscard]] std::string text_value(std::string_view field,
                                     std::string_view text);
[[nodiscard]] std::string number_value(std::string_view field,
                                       std::string_view number);
[[nodiscard]] std::string select_value(std::string_view field,
                                       std::string_view option,
                                       std::string_view color);
// A value of a list kind ("labels", "users", "reviewers", "pullRequests")
// whose entries have member `key` ("name", "login", "url").
[[nodiscard]] std::string list_value(std::string_view type,
                                     std::string_view field,
                                     std::string_view list,
                                     std::string_view key,
                                     const std::vector<std::string>& entries,
                                     bool more = false);

// GitHub's `rateLimit` member as it answers it.
struct FakeRateLimit {
  long long cost{1};
  long long remaining{4999};
  std::string reset_at{"2027-01-15T08:00:00Z"};
};

// The answer to the fields request: the project "PVT_fake" with `fields`
// (each "NAME", or "NAME::DATA_TYPE"; a plain name's type is that of its
// values among `items`, else TEXT) and the count of `items`.
[[nodiscard]] std::string fields_page(
    const std::vector<std::string>& fields, const std::vector<FakeItem>& items,
    const std::optional<FakeRateLimit>& limit = FakeRateLimit{});

// The answer to one items request that asked for `asked` (the request's
// fields, f0, f1, ...): each item's value of each, or null.
[[nodiscard]] std::string items_page(
    const std::vector<FakeItem>& items, const std::optional<std::string>& next,
    const std::vector<std::string>& asked,
    const std::optional<FakeRateLimit>& limit = FakeRateLimit{});

// The answer to a read by id: the project's `fields` as `fields_page` has
// them, and each id's item of `items`, else null with GitHub's NOT_FOUND
// error naming its place.
[[nodiscard]] std::string nodes_page(
    const std::vector<FakeItem>& items, const std::vector<std::string>& ids,
    const std::vector<std::string>& asked,
    const std::vector<std::string>& fields,
    const std::optional<FakeRateLimit>& limit = FakeRateLimit{});

// Serves a project of `items`, whose fields are `fields` and every field
// the items have a value of: its fields, its items in pages of `page_size`
// with cursors "cursor-1", ..., and items by id. A request without
// "Authorization: bearer <token>" gets 401 with GitHub's "Bad credentials"
// body, one without a User-Agent 403, one whose cursor is not the previous
// page's end cursor 400. Each query costs a point of `points`, which reset
// at `reset_at`; a query after they ran out finds them reset.
[[nodiscard]] FakeHandler board(std::vector<FakeItem> items,
                                std::size_t page_size,
                                std::vector<std::string> fields,
                                std::string token, long long points = 5000,
                                std::string reset_at = "2027-01-15T08:00:00Z");

// The board `board` serves, which a test may change while a server answers
// from it: an item edited, added, archived, restored or deleted. Counts the
// reads by id it answered. Any thread may call any member at any time.
// Its fields are those it was given and every field an item's value names,
// each of the type of the last value seen, unless set by `set_fields`.
class FakeBoard {
 public:
  FakeBoard(std::vector<FakeItem> items, std::size_t page_size,
            std::vector<std::string> fields, std::string token,
            long long points = 5000,
            std::string reset_at = "2027-01-15T08:00:00Z");
  FakeBoard(const FakeBoard&) = delete;
  FakeBoard& operator=(const FakeBoard&) = delete;
  ~FakeBoard();

  // Answers as `board` does, from the board as it is at each request; may
  // outlive this object.
  [[nodiscard]] FakeHandler handler() const;

  // Replaces the item with `item`'s id, or adds it at the end.
  void put(FakeItem item);
  // Adds an item of another project, which only a read by id finds.
  void put_elsewhere(FakeItem item);
  // Archives or restores the item `id`; false when there is none.
  bool archive(std::string_view id, bool archived);
  // Deletes the item `id`; false when there is none.
  bool remove(std::string_view id);
  // The project's fields from now on ("NAME" or "NAME::DATA_TYPE"), as if
  // fields were added, deleted or made again of another type.
  void set_fields(std::vector<std::string> fields);

  [[nodiscard]] std::vector<FakeItem> items() const;
  // Reads by id answered, and the ids they asked, repeats included.
  [[nodiscard]] std::size_t reads_by_id() const;
  [[nodiscard]] std::size_t ids_read() const;
  // Whole reads' first pages answered, and fields queries.
  [[nodiscard]] std::size_t whole_reads() const;
  [[nodiscard]] std::size_t fields_reads() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace service::test
