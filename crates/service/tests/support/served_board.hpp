// A board of people served by the fake GitHub on loopback, and the helpers
// that the webhook worker's tests, in process and end to end, build their
// items and read their stores with.
//
// Threads: as `FakeBoard` and `FakeGitHub`; the helpers are pure.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_github.hpp"
#include "sync/recipient_store/records.hpp"

namespace service::test {

// GitHub's form of second `n` after 2026-01-01 ("2026-01-01T00:00:10Z"):
// later texts sort later.
[[nodiscard]] std::string board_time(long n);

// The item "PVTI_<login>" of a person whose recipient key is `login` and
// whose Discord name is `discord`, updated at `updated_at` (GitHub's form),
// or at second `version` after 2026-01-01.
[[nodiscard]] FakeItem person(std::string_view login, std::string_view discord,
                              std::string updated_at);
[[nodiscard]] FakeItem person(std::string_view login, std::string_view discord,
                              long version = 0);

// "key=discord" of each recipient, sorted, space separated: a store's state
// in one line that a failure shows whole.
[[nodiscard]] std::string render_people(
    std::span<const sync::recipient_store::Recipient> recipients);

// Changes what a served board answers: handed the board's handler, returns
// the one the server calls, which must not outlive what it reads (see
// `FakeHandler`).
using HandlerWrap = std::function<FakeHandler(FakeHandler)>;

// A `FakeBoard` of `items` with no fields but those their values name,
// answered by a `FakeGitHub` to requests with `token`, in pages of
// `page_size`, through `wrap` when given.
class ServedBoard {
 public:
  ServedBoard(std::vector<FakeItem> items, std::string token,
              const HandlerWrap& wrap = {}, std::size_t page_size = 100);

  [[nodiscard]] FakeBoard& board() { return board_; }
  [[nodiscard]] std::string endpoint() const { return server_.endpoint(); }

 private:
  FakeBoard board_;
  FakeGitHub server_;
};

}  // namespace service::test
