/*
 * Reads a project's items into result_, either all of them by following page cursors or a given
 * list of ids in batches. Both routes settle the field list first, hold an estimate of the cost
 * against the caller's limit, and then repeat the same steps: ask, decode the rows, complete long
 * list values queued in more_lists_, and search the new rows for the token. A read by id also
 * compares the fields in each answer with known_ and repeats the batch when they differ. On
 * success result_ is moved out, so an object serves one read.
 */
#include "sync/github_projects/fetch.hpp"

#include <algorithm>
#include <cstdint>
#include <unordered_set>
#include <utility>
#include <variant>

#include "sync/github_projects/graphql.hpp"
#include "sync/github_projects/shape.hpp"

namespace service::sync::github_projects::detail {
namespace {

namespace dom = simdjson::dom;
using github_ingest::NotFound;
using github_ingest::SourceError;

// A project holds at most 50,000 items; a fetch that goes on far past what
// such a project takes is a server whose pages never end.
constexpr std::size_t MAX_ITEMS = 100'000;
// A read by id whose answers bring a new field list each time asks again at
// most this often: fields that change faster than a batch is read.
constexpr int MAX_FIELD_CHANGES = 3;

std::string count_text(std::size_t count, std::string_view one,
                       std::string_view many) {
  return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

}  // namespace

// Members are initialised in the order they are declared, so label_ has its copy before `label` is
// moved into requests_, which comes last. The lambda captures `this`, which ties requests_ to this
// very object.
Fetch::Fetch(HttpTransport& transport, const ProjectSourceOptions& options,
             std::string url, std::string label)
    : options_(options),
      label_(label),
      requests_(transport, options, std::move(url), std::move(label),
                result_.cost, [this] { return progress(); }) {}

FieldChoice Fetch::choice() const {
  return {
      .target = label_, .token = options_.token, .columns = options_.columns};
}

// Replaces the fields together with everything derived from them. aliases_[i] belongs to
// known_.wanted[i], so the two must change as one, or values would be read under the wrong field.
// learned_ is left to the callers, because by_id also passes in fields that this fetch did not
// learn.
void Fetch::take(KnownFields known) {
  known_ = std::move(known);
  aliases_.clear();
  for (std::size_t i = 0; i < known_.wanted.size(); ++i) {
    aliases_.push_back(field_alias(i));
  }
  result_.project_id = known_.project_id;
  result_.user_owned = known_.user_owned;
  result_.unreadable_fields = known_.unreadable;
}

std::expected<void, SourceError> Fetch::learn_fields(std::string_view owner,
                                                     int number) {
  auto data = requests_.ask(fields_request(owner, number),
                            "the project's fields", fields_points());
  if (!data) return std::unexpected(data.error());
  auto project = project_fields(*data, choice());
  if (!project) return std::unexpected(requests_.fail(project.error()));
  take(std::move(project->known));
  learned_ = true;
  // The count comes from the server and later sizes the deadline and the estimate, so it is
  // capped: a claim of 5,000,000 items is treated as 100,000.
  total_items_ = static_cast<std::size_t>(
      std::min<std::uint64_t>(project->total_items, MAX_ITEMS));
  return {};
}

std::expected<KnownFields, SourceError> Fetch::answered(dom::element data,
                                                        std::string_view what) {
  auto fields = answered_fields(data, known_.project_id, what, choice());
  if (!fields) return std::unexpected(requests_.fail(fields.error()));
  // The query by ids does not ask for the owner's type, so the flag is carried over from known_.
  // Without this, take() would copy into the result a value that the answer never gave.
  fields->user_owned = known_.user_owned;
  return fields;
}

// pages_ is raised before a page is asked, so it names the page in progress, while asked_ids_
// moves on only once a batch is decoded. With batches of 100, a failure in the third batch of 250
// ids reads "after 200 of 250 ids".
std::string Fetch::progress() const {
  if (pages_ == 0 && asked_ids_ == 0) return "before any item";
  if (reading_by_id_) {
    return "after " + std::to_string(asked_ids_) + " of " +
           count_text(total_ids_, "id", "ids");
  }
  return "at page " + std::to_string(std::max(pages_, 1)) + ", after " +
         std::to_string(result_.rows.size()) + " of " +
         count_text(total_items_, "item", "items");
}

std::expected<ProjectFetch, SourceError> Fetch::whole(std::string_view owner,
                                                      int number) {
  if (auto learned = learn_fields(owner, number); !learned) {
    return std::unexpected(learned.error());
  }
  requests_.set_deadline(total_items_);
  const long long page_points = detail::page_points(known_.wanted);
  // Rounded up, and at least 1 because the loop below asks for a page even when the project is
  // empty. With 100 items a page, 250 items make 3 pages.
  const std::size_t pages = std::max<std::size_t>(
      1, (total_items_ + ITEMS_PER_PAGE - 1) / ITEMS_PER_PAGE);
  // Starts from what the read has already spent: 1 point so far and 3 pages at 3 points each give
  // 10. An estimate equal to max_points is still allowed.
  const long long estimate =
      result_.cost.points + static_cast<long long>(pages) * page_points;
  if (options_.max_points && estimate > *options_.max_points) {
    return std::unexpected(requests_.fail(
        "reading its " + count_text(total_items_, "item", "items") +
        " would cost about " + std::to_string(estimate) +
        " rate-limit points, more than the " +
        std::to_string(*options_.max_points) + " allowed"));
  }
  std::optional<std::string> cursor;
  do {
    ++pages_;
    // More pages than the count promised: the estimate no longer bounds
    // what the read spends.
    if (options_.max_points && static_cast<std::size_t>(pages_) > pages &&
        result_.cost.points + page_points > *options_.max_points) {
      return std::unexpected(requests_.fail(
          "page " + std::to_string(pages_) +
          " would bring the read's cost to " +
          std::to_string(result_.cost.points + page_points) +
          " rate-limit points, more than the " +
          std::to_string(*options_.max_points) + " allowed (its count said " +
          count_text(total_items_, "item", "items") + ")"));
    }
    // Asked before each page is sent, so a refusal costs no further query.
    if (auto budget = requests_.within_budget(page_points); !budget) {
      return std::unexpected(budget.error());
    }
    // Marks where this page's rows begin, so that the token search below covers the new rows
    // without going over earlier pages again.
    const std::size_t first_row = result_.rows.size();
    auto data =
        requests_.ask(items_request(owner, number, cursor, known_.wanted),
                      "page " + std::to_string(pages_), page_points);
    if (!data) return std::unexpected(data.error());
    auto next = read_items_page(*data);
    if (!next) return std::unexpected(next.error());
    // `cursor` is empty for the first page and `*next` is empty on the last, so neither counts as
    // a repeat. This catches only a page that points to itself; a longer cycle that keeps bringing
    // rows ends at the MAX_ITEMS check.
    if (*next && *next == cursor) {
      return std::unexpected(
          requests_.fail("page " + std::to_string(pages_) +
                         " gives the cursor of the page "
                         "before it, so the pages never end"));
    }
    if (result_.rows.size() > MAX_ITEMS) {
      return std::unexpected(requests_.fail(
          "more than " + std::to_string(MAX_ITEMS) + " items by page " +
          std::to_string(pages_) + ", more than a project holds"));
    }
    cursor = std::move(*next);
    // Long list values are completed before the token search, so that entries from their further
    // pages are searched too.
    if (auto finished = finish_pending(); !finished) {
      return std::unexpected(finished.error());
    }
    if (auto clean = no_token_in_rows(first_row); !clean) {
      return std::unexpected(clean.error());
    }
  } while (cursor);
  if (auto once = each_item_once(); !once) return std::unexpected(once.error());
  return std::move(result_);
}

std::expected<ProjectFetch, SourceError> Fetch::by_id(
    std::string_view owner, int number, std::span<const std::string> ids,
    const KnownFields* known) {
  std::vector<std::string> unique;
  std::unordered_set<std::string_view> seen;
  for (const std::string& id : ids) {
    // The set holds views into the caller's `ids`, not into `unique`, whose strings can move when
    // the vector grows. The first occurrence keeps its place: a, b, a becomes a, b.
    if (seen.insert(id).second) unique.push_back(id);
  }
  reading_by_id_ = true;
  total_ids_ = unique.size();
  if (known != nullptr) {
    take(*known);
  } else if (auto learned = learn_fields(owner, number); !learned) {
    return std::unexpected(learned.error());
  }
  requests_.set_deadline(unique.size());
  const std::size_t per_query = ITEMS_PER_PAGE;
  // Counts one query for each started batch, so with batches of 100, 250 ids are priced as 3
  // queries. An empty list adds nothing, and the loop below then does not run. Repeats of a batch
  // are not in this figure.
  const long long estimate =
      result_.cost.points +
      static_cast<long long>((unique.size() + per_query - 1) / per_query) *
          nodes_points(known_.wanted);
  if (options_.max_points && estimate > *options_.max_points) {
    return std::unexpected(
        requests_.fail("reading " + count_text(unique.size(), "item", "items") +
                       " would cost about " + std::to_string(estimate) +
                       " rate-limit points, more than the " +
                       std::to_string(*options_.max_points) + " allowed"));
  }
  // Kept fields were not asked by this fetch: a project that no longer
  // answers to their id is asked by owner and number once.
  bool asked_fields = known == nullptr;
  int field_changes = 0;
  for (std::size_t first = 0; first < unique.size(); first += per_query) {
    const std::span<const std::string> batch =
        std::span<const std::string>(unique).subspan(
            first, std::min(per_query, unique.size() - first));
    const std::size_t first_row = result_.rows.size();
    // Positions are counted from 1 in the list without duplicates, so a batch of 50 at first = 100
    // is named "ids 101 to 150".
    const std::string what = "ids " + std::to_string(first + 1) + " to " +
                             std::to_string(first + batch.size());
    // Repeats one batch until its answer was asked by the fields the project has now. Both ways to
    // go round again are bounded: asked_fields allows one renewed lookup, and field_changes limits
    // the changes.
    for (;;) {
      // Worked out anew on each pass, because a changed field list can change the price of the
      // query.
      const long long query_points = nodes_points(known_.wanted);
      if (auto budget = requests_.within_budget(query_points); !budget) {
        return std::unexpected(budget.error());
      }
      auto data =
          requests_.ask(nodes_request(known_.project_id, batch, known_.wanted),
                        what, query_points, true);
      // Joins two failures into one error: the request itself failing, and an answer whose project
      // or fields cannot be used. Either may be NotFound, which the branch below treats alike.
      auto fields = data ? answered(*data, what)
                         : std::expected<KnownFields, SourceError>(
                               std::unexpected(data.error()));
      if (!fields) {
        if (!std::holds_alternative<NotFound>(fields.error()) || asked_fields) {
          return std::unexpected(fields.error());
        }
        asked_fields = true;
        // Answered with NOT_FOUND for the project, which GitHub counts too.
        if (!data) result_.cost.points += query_points;
        // Looking the project up by owner and number replaces known_, project id included, so the
        // repeated query names the id the project has now.
        if (auto learned = learn_fields(owner, number); !learned) {
          return std::unexpected(learned.error());
        }
        continue;
      }
      // The values were asked by the fields as they were: ask again by the
      // fields as they are.
      if (*fields != known_) {
        // Three changes are followed by another try and the fourth ends the read. The counter runs
        // on over all batches. No row of a rejected answer has reached result_, since read_nodes
        // runs only after the fields agree.
        if (++field_changes > MAX_FIELD_CHANGES) {
          return std::unexpected(requests_.fail(
              "the project's fields changed at each of " +
              std::to_string(field_changes) + " answers to " + what));
        }
        take(std::move(*fields));
        learned_ = true;
        continue;
      }
      if (auto read = read_nodes(*data, batch, what); !read) {
        return std::unexpected(read.error());
      }
      break;
    }
    // Set only when the batch is decoded, so repeated tries do not count its ids twice in
    // progress().
    asked_ids_ = first + batch.size();
    if (auto finished = finish_pending(); !finished) {
      return std::unexpected(finished.error());
    }
    if (auto clean = no_token_in_rows(first_row); !clean) {
      return std::unexpected(clean.error());
    }
  }
  return std::move(result_);
}

// Appends the rows of one page to result_ and returns the cursor of the next, or an empty optional
// on the last page, which ends the loop in whole(). An error can leave rows of the page behind in
// result_, so the caller must give up the read.
std::expected<std::optional<std::string>, SourceError> Fetch::read_items_page(
    dom::element data) {
  std::string error;
  // Shape writes its complaint into `error`, and the lambda reads that string when called, so
  // failed() is of use only after a check has failed.
  Shape shape(error);
  const auto failed = [&] {
    return std::unexpected(requests_.fail(error + " in the answer to page " +
                                          std::to_string(pages_)));
  };
  const auto project = owner_project(data, shape);
  // No project has two meanings: an answer of the wrong form, which shape has noted, or a
  // well-formed answer without such a project, which is NotFound.
  if (!project) {
    if (shape.failed()) return failed();
    return std::unexpected(NotFound{});
  }
  const std::string items_path = "data.repositoryOwner.projectV2.items";
  auto items =
      shape.member(*project, "items", "data.repositoryOwner.projectV2");
  if (!items) return failed();
  auto nodes_element = shape.member(*items, "nodes", items_path);
  if (!nodes_element) return failed();
  auto nodes = shape.array(*nodes_element, items_path + ".nodes");
  if (!nodes) return failed();
  std::size_t index = 0;
  for (dom::element item : *nodes) {
    const std::string path =
        items_path + ".nodes[" + std::to_string(index++) + "]";
    // A page lists items; a null among them is an answer to some other
    // question, never an item fewer.
    if (!shape.object(item, path)) return failed();
    reader().read_item(item, path, shape);
    if (shape.failed()) return failed();
  }
  auto info = page_info(*items, items_path, shape);
  if (!info) return failed();
  if (!info->has_next) return std::optional<std::string>{};
  return std::optional<std::string>(std::move(info->end_cursor));
}

std::expected<void, SourceError> Fetch::read_nodes(
    dom::element data, std::span<const std::string> ids,
    std::string_view what) {
  std::string error;
  Shape shape(error);
  const auto failed = [&] {
    return std::unexpected(
        requests_.fail(error + " in the answer to " + std::string(what)));
  };
  auto nodes_element = shape.member(data, "nodes", "data");
  if (!nodes_element) return failed();
  auto nodes = shape.array(*nodes_element, "data.nodes");
  if (!nodes) return failed();
  // Answers are matched to ids by position, so one entry more or fewer would pair items with the
  // wrong ids. Absent items still take up a place as null or {}.
  if (nodes->size() != ids.size()) {
    shape.fail(count_text(ids.size(), "entry", "entries"), "data.nodes");
    return failed();
  }
  std::size_t index = 0;
  for (dom::element node : *nodes) {
    const std::string& id = ids[index];
    const std::string path = "data.nodes[" + std::to_string(index++) + "]";
    // Gone (null, with a NOT_FOUND error), or a node of another kind ({}).
    dom::element project;
    std::string_view project_id;
    if (node.is_null() || (node.type() == dom::element_type::OBJECT &&
                           node.get_object().size() == 0)) {
      result_.missing_items.push_back(id);
      continue;
    }
    if (node.type() != dom::element_type::OBJECT ||
        node["project"].get(project) != simdjson::SUCCESS ||
        project["id"].get(project_id) != simdjson::SUCCESS) {
      shape.fail("an item with its project's id", path);
      return failed();
    }
    // The id exists but its item sits in another project, so for this read it is missing, not an
    // error.
    if (project_id != known_.project_id) {
      result_.missing_items.push_back(id);
      continue;
    }
    std::string_view node_id;
    // Confirms the pairing by position: an item in the right project but under another id means
    // the answer is not in the order asked.
    if (node["id"].get(node_id) != simdjson::SUCCESS || node_id != id) {
      shape.fail("the item " + id, path);
      return failed();
    }
    const std::size_t rows = result_.rows.size();
    const std::size_t hidden = result_.hidden_items;
    reader().read_item(node, path, shape);
    if (shape.failed()) return failed();
    // What read_item did is seen from its effects: a new row or a higher hidden count. If neither
    // changed, the item was passed over and its id is reported as missing, so that each id asked
    // leaves a trace in the result.
    if (result_.rows.size() == rows && result_.hidden_items == hidden) {
      result_.missing_items.push_back(id);  // archived
    }
  }
  return {};
}

std::expected<void, SourceError> Fetch::finish_pending() {
  while (!more_lists_.empty()) {
    // Moved out and popped before decoding, because read_list may queue a further page of the same
    // list in more_lists_. The outer loop then picks that up, until no list has entries left to
    // fetch.
    MoreOfList more = std::move(more_lists_.back());
    more_lists_.pop_back();
    github_ingest::IngestRow& row = result_.rows[more.row];
    auto data = requests_.ask(
        list_request(row.row_id, more.field, more.cursor),
        "the further entries of " + more.field + " on " + row.row_id,
        list_points());
    if (!data) return std::unexpected(data.error());
    std::string error;
    Shape shape(error);
    std::string entries;
    if (auto node = shape.member(*data, "node", "data")) {
      if (auto value = shape.member(*node, "fieldValueByName", "data.node")) {
        bool found = false;
        // The query selects all four kinds of list, but a field value is of one kind, so the first
        // key present is the list and the search stops there.
        for (const char* key :
             {"labels", "users", "reviewers", "pullRequests"}) {
          dom::element list;
          if (value->type() == dom::element_type::OBJECT &&
              (*value)[key].get(list) == simdjson::SUCCESS) {
            found = true;
            // The size from before the call shows whether read_list queued a continuation. Without
            // it, back() could be an entry waiting for some other list, or the vector could be
            // empty.
            const std::size_t pending = more_lists_.size();
            reader().read_list(list, more.row, more.field,
                               "data.node.fieldValueByName." + std::string(key),
                               shape, entries);
            // The same cursor again would ask for the same entries forever.
            if (more_lists_.size() > pending &&
                more_lists_.back().cursor == more.cursor) {
              shape.fail("a new cursor", "data.node.fieldValueByName." +
                                             std::string(key) + ".pageInfo");
            }
            break;
          }
        }
        if (!found) shape.fail("a list", "data.node.fieldValueByName");
      }
    }
    if (shape.failed()) return std::unexpected(requests_.fail(error));
    // Entries continue the cell that earlier pages began: "a, b" and then "c" become "a, b, c".
    // The shape check above comes first, so a malformed page adds nothing to the cell.
    if (!entries.empty()) {
      std::string& cell = row.fields[more.field];
      if (!cell.empty()) cell += ", ";
      cell += entries;
    }
  }
  return {};
}

// A board lists each item once; one that comes again is from a page of some
// other read, or from cursors that go round. Sorted once at the end: a hash
// set of the ids doubled the CPU of a 50,000-item read.
std::expected<void, SourceError> Fetch::each_item_once() {
  // The views point into result_.rows, which must stay unchanged while they are in use. Sorting
  // puts equal ids side by side: C, A, C becomes A, C, C, and adjacent_find stops at C.
  std::vector<std::string_view> ids;
  ids.reserve(result_.rows.size());
  for (const github_ingest::IngestRow& row : result_.rows)
    ids.push_back(row.row_id);
  std::sort(ids.begin(), ids.end());
  const auto again = std::adjacent_find(ids.begin(), ids.end());
  if (again == ids.end()) return {};
  return std::unexpected(requests_.fail(
      "the pages list the item " + std::string(*again) + " more than once (" +
      progress() + "), so they are no one board's"));
}

// A server that puts the token into its data would have it written to
// snapshots and reports.
std::expected<void, SourceError> Fetch::no_token_in_rows(
    std::size_t first_row) {
  const std::string& token = options_.token;
  // An empty string is found at position 0 of any string, so without this return a read without a
  // token would refuse its first row.
  if (token.empty()) return {};
  for (std::size_t i = first_row; i < result_.rows.size(); ++i) {
    const github_ingest::IngestRow& row = result_.rows[i];
    // updated_at is indexed by row number, so it has to hold one entry for each row, in the same
    // order.
    bool found = row.row_id.find(token) != std::string::npos ||
                 result_.updated_at[i].find(token) != std::string::npos;
    for (const auto& [name, cell] : row.fields) {
      found = found || name.find(token) != std::string::npos ||
              cell.find(token) != std::string::npos;
    }
    // The message tells how far the read got and does not quote the id or cell, which would repeat
    // the token.
    if (found) {
      return std::unexpected(requests_.fail("an item holds the token (" +
                                            progress() +
                                            "); refusing to keep any of it"));
    }
  }
  return {};
}

}  // namespace service::sync::github_projects::detail
