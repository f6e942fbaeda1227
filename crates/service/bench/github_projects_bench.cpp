// The GitHub Projects source's own CPU per page: a transport that answers at
// once with the project's fields and GitHub-shaped pages of 100 items with
// 16 fields each (one alias a field, as the source asks them), so that
// only building the request, copying the answer, parsing and building rows
// is timed. A real page takes GitHub about 300 ms; the source's share must
// stay far below that.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_github.hpp"
#include "sync/github_projects.hpp"

namespace {

namespace projects = service::sync::github_projects;
using service::test::FakeItem;

// Stands in an item's id for the page's number, so that each page's items
// are its own: the source refuses an item listed twice.
constexpr std::string_view PAGE_MARK = "P0000";

// 16 fields a board of recipients has: texts, a number, a date, a single
// select (which adds its colour cell) and labels.
std::vector<FakeItem> page_items() {
  std::vector<FakeItem> items;
  for (int i = 0; i < 100; ++i) {
    const std::string n = std::to_string(i);
    FakeItem item{.id = "PVTI_lADOBench" + std::string(PAGE_MARK) + "i" + n};
    item.values = {
        service::test::text_value("Title", "Recipient " + n),
        service::test::text_value("github_profile_url",
                                  "https://github.com/user" + n),
        service::test::text_value("discord_username", "user" + n + "#0001"),
        service::test::text_value("discord_user_id", "10000" + n),
        service::test::text_value("avatar_hash", "a1b2c3d4e5f6" + n),
        service::test::text_value("avatar_gh_sha", "9f3e1c2b" + n),
        service::test::text_value("Shopify Profile URL",
                                  "https://shop.example/profiles/" + n),
        service::test::select_value("Purpose", "Reading", "BLUE"),
        service::test::text_value("Vision Rx - OD", "-1.25"),
        service::test::text_value("Vision Rx - OS", "-1.00"),
        service::test::text_value("product_names", "Frame A, Lens B"),
        service::test::text_value("product_shopify_urls",
                                  "https://shop.example/p/frame-a, "
                                  "https://shop.example/p/lens-b"),
        service::test::text_value("Notes", "Prefers light frames"),
        service::test::number_value("Order", n),
        R"({"__typename":"ProjectV2ItemFieldDateValue","date":"2024-05-01","field":{"name":"Shipped"}})",
        service::test::list_value("ProjectV2ItemFieldLabelValue", "Labels",
                                  "labels", "name", {"vip", "repeat"}),
    };
    items.push_back(std::move(item));
  }
  return items;
}

// The board's fields, in the order the source asks them.
const std::vector<std::string> FIELDS = {"Title",
                                         "github_profile_url",
                                         "discord_username",
                                         "discord_user_id",
                                         "avatar_hash",
                                         "avatar_gh_sha",
                                         "Shopify Profile URL",
                                         "Purpose",
                                         "Vision Rx - OD",
                                         "Vision Rx - OS",
                                         "product_names",
                                         "product_shopify_urls",
                                         "Notes",
                                         "Order",
                                         "Shipped",
                                         "Labels"};

// A page's body with its page number written into its items' ids: a copy
// and 100 writes of four digits, as cheap as the copy an answer is anyway.
class NumberedPage {
 public:
  explicit NumberedPage(std::string body) : body_(std::move(body)) {
    for (std::size_t at = body_.find(PAGE_MARK); at != std::string::npos;
         at = body_.find(PAGE_MARK, at + 1)) {
      marks_.push_back(at + 1);
    }
  }
  std::string at(int page) const {
    std::string out = body_;
    char digits[8];
    std::snprintf(digits, sizeof digits, "%04u",
                  static_cast<unsigned>(page % 10000));
    for (const std::size_t mark : marks_) out.replace(mark, 4, digits, 4);
    return out;
  }
  std::size_t size() const { return body_.size(); }

 private:
  std::string body_;
  std::vector<std::size_t> marks_;
};

bool asks_fields(const projects::HttpRequest& request) {
  return request.body.find("fields(first:") != std::string::npos;
}

// Answers the fields, then `pages` pages, then starts over for the next
// fetch.
class InstantTransport final : public projects::HttpTransport {
 public:
  explicit InstantTransport(int pages)
      : pages_(pages),
        fields_(service::test::fields_page(FIELDS, page_items())),
        middle_{NumberedPage(service::test::items_page(page_items(), "cursor-a",
                                                       FIELDS)),
                NumberedPage(service::test::items_page(page_items(), "cursor-b",
                                                       FIELDS))},
        last_(service::test::items_page(page_items(), std::nullopt, FIELDS)) {}

  std::expected<projects::HttpResponse, projects::HttpFailure> post(
      const projects::HttpRequest& request) override {
    benchmark::DoNotOptimize(request.body.data());
    if (asks_fields(request)) {
      return projects::HttpResponse{
          .status = 200, .headers = {}, .body = fields_};
    }
    const bool last = ++served_ == pages_;
    if (last) served_ = 0;
    // Cursors alternate: a page giving the cursor it was asked with ends
    // the read.
    const int page = last ? pages_ : served_;
    return projects::HttpResponse{
        .status = 200,
        .headers = {},
        .body = last ? last_.at(page)
                     : middle_[static_cast<std::size_t>(served_ % 2)].at(page)};
  }
  std::size_t page_bytes() const { return middle_[0].size(); }

 private:
  int pages_;
  int served_{0};
  std::string fields_;
  NumberedPage middle_[2];
  NumberedPage last_;
};

// Fetches a project of `pages` pages of 100 items from `source` on each
// iteration, and counts the CPU per page in ms: the figure to hold beside
// GitHub's 300 ms.
void time_fetches(benchmark::State& state,
                  projects::GitHubProjectSource& source, int pages) {
  for (auto _ : state) {
    auto rows = source.fetch_rows("octo", "1");
    if (!rows || rows->size() != static_cast<std::size_t>(pages) * 100) {
      const std::string why =
          rows ? "fetch gave " + std::to_string(rows->size()) + " rows"
               : service::sync::github_ingest::debug_text(rows.error());
      state.SkipWithError(why.c_str());
      break;
    }
    benchmark::DoNotOptimize(rows->data());
  }
  state.SetItemsProcessed(state.iterations() * pages * 100);
  state.counters["ms_per_page"] = benchmark::Counter(
      static_cast<double>(state.iterations() * pages) / 1000.0,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void fetch(benchmark::State& state) {
  const int pages = static_cast<int>(state.range(0));
  InstantTransport transport(pages);
  projects::GitHubProjectSource source(transport,
                                       {.token = "ghp_benchTOKEN0123456789"});
  time_fetches(state, source, pages);
  state.counters["pages"] = pages;
  state.counters["page_bytes"] = static_cast<double>(transport.page_bytes());
}
BENCHMARK(fetch)->Arg(1)->Arg(500)->Unit(benchmark::kMillisecond);

// The same through libcurl and HTTP/1.1 to the fake GitHub on loopback. The
// CPU time is the fetching thread's alone; the server runs on its own.
void fetch_over_loopback(benchmark::State& state) {
  const int pages = static_cast<int>(state.range(0));
  const std::string fields = service::test::fields_page(FIELDS, page_items());
  const NumberedPage middle[2] = {
      NumberedPage(service::test::items_page(page_items(), "cursor-a", FIELDS)),
      NumberedPage(
          service::test::items_page(page_items(), "cursor-b", FIELDS))};
  const NumberedPage last(
      service::test::items_page(page_items(), std::nullopt, FIELDS));
  std::size_t served = 0;  // the server answers one request at a time
  service::test::FakeGitHub server(
      [&](const service::test::FakeRequest& request, std::size_t) {
        if (request.kind == service::test::FakeQuery::Fields) {
          return service::test::FakeReply{200, {}, fields};
        }
        const bool is_last = ++served % static_cast<std::size_t>(pages) == 0;
        const int page = static_cast<int>(served % 10000);
        return service::test::FakeReply{
            200, {}, is_last ? last.at(page) : middle[served % 2].at(page)};
      });
  projects::CurlTransport transport;
  projects::GitHubProjectSource source(
      transport,
      {.endpoint = server.endpoint(), .token = "ghp_benchTOKEN0123456789"});
  time_fetches(state, source, pages);
}
BENCHMARK(fetch_over_loopback)->Arg(50)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
