// The worker lease on PostgreSQL: one holder at a time, taken over only once
// its term is over, a generation counted up at each takeover, and the fence
// a write of the store runs with it.
#include "sync/recipient_store/worker_lease.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/pg_cluster.hpp"
#include "sync/recipient_store/lease_fence.hpp"
#include "sync/recipient_store/postgres.hpp"
#include "sync/recipient_store/store.hpp"

namespace service::sync::recipient_store {
namespace {

using namespace std::chrono_literals;

// Short, so that a term runs out within the test.
constexpr std::chrono::milliseconds TERM = 300ms;

WorkerLease open_lease(const std::string& schema, const std::string& holder,
                       std::chrono::milliseconds wait = 5s) {
  auto opened = WorkerLease::open(test::shared_pg_cluster().address(), holder,
                                  wait, schema);
  if (!opened) {
    ADD_FAILURE() << opened.error();
    std::abort();
  }
  return std::move(*opened);
}

// "held:GENERATION:HOLDER" or "waits:GENERATION:HOLDER", or the error.
std::string claim(WorkerLease& lease) {
  auto view = lease.claim(TERM);
  if (!view) return "error: " + std::string(kind_name(view.error().kind));
  return std::string(view->held ? "held:" : "waits:") +
         std::to_string(view->generation) + ":" + view->holder;
}

TEST(WorkerLease, OneHolderAtATimeAndTheNextGenerationAtATakeover) {
  const std::string schema = test::fresh_pg_schema();
  WorkerLease a = open_lease(schema, "a");
  WorkerLease b = open_lease(schema, "b");
  struct Step {
    const char* what;
    WorkerLease* who;
    std::chrono::milliseconds after;  // slept before the claim
    const char* expect;
  };
  const Step steps[] = {
      {"the first claim takes it", &a, 0ms, "held:1:a"},
      {"another waits", &b, 0ms, "waits:1:a"},
      {"the holder renews, keeping its generation", &a, 0ms, "held:1:a"},
      {"its term runs out unrenewed: taken over", &b, TERM + 200ms, "held:2:b"},
      {"the former holder now waits", &a, 0ms, "waits:2:b"},
      {"the holder's own lapsed term is a new generation", &b, TERM + 200ms,
       "held:3:b"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    std::this_thread::sleep_for(step.after);
    EXPECT_EQ(claim(*step.who), step.expect);
  }
  ASSERT_TRUE(b.release());
  EXPECT_EQ(claim(a), "held:4:a");
  // Released by another than the holder: nothing.
  ASSERT_TRUE(b.release());
  EXPECT_EQ(claim(b), "waits:4:a");
}

TEST(WorkerLease, TheFenceStopsAFormerHoldersWriteAndHoldsATakeoverBack) {
  const std::string schema = test::fresh_pg_schema();
  WorkerLease a = open_lease(schema, "a");
  // The taker does not wait on a writer's lock longer than this.
  WorkerLease b = open_lease(schema, "b", 200ms);
  ASSERT_EQ(claim(a), "held:1:a");
  auto writer = detail::PgConnection::open(test::shared_pg_cluster().address());
  ASSERT_TRUE(writer) << writer.error().message;
  const std::string fence =
      detail::lease_fence_sql(detail::quoted_identifier(schema));
  const auto fenced_rows = [&](std::int64_t generation) {
    detail::PgParams params;
    params.add(generation);
    auto rows = writer->query(fence, params);
    return rows ? rows->size() : -1;
  };

  // A write of generation 1 past its fence: a takeover waits for its
  // commit, though the term is over.
  ASSERT_TRUE(writer->execute("BEGIN"));
  EXPECT_EQ(fenced_rows(1), 1);
  std::this_thread::sleep_for(TERM + 200ms);
  EXPECT_EQ(claim(b), "error: Busy");
  ASSERT_TRUE(writer->execute("COMMIT"));
  EXPECT_EQ(claim(b), "held:2:b");

  // Once taken over, generation 1's write finds no row and must fail.
  ASSERT_TRUE(writer->execute("BEGIN"));
  EXPECT_EQ(fenced_rows(1), 0);
  EXPECT_EQ(fenced_rows(2), 1);
  ASSERT_TRUE(writer->execute("ROLLBACK"));
  const StoreError error = detail::fenced_error("db", 1);
  EXPECT_EQ(error.kind, StoreErrorKind::Fenced);
}

TEST(WorkerLease, AFencedStoreCommitsNothingOnceTheLeaseIsTakenOver) {
  const std::string schema = test::fresh_pg_schema();
  const std::string address = test::shared_pg_cluster().address();
  auto store = Store::open(address, {.create = true, .schema = schema});
  ASSERT_TRUE(store) << store.error();
  WorkerLease a = open_lease(schema, "a");
  WorkerLease b = open_lease(schema, "b");
  ASSERT_EQ(claim(a), "held:1:a");
  store->fence_writes(1);
  ASSERT_TRUE(store->set_meta("note", "by a", 1s));
  auto state = store->read_state();
  ASSERT_TRUE(state);
  // A run that began under generation 1 and commits after the takeover.
  auto session = store->begin_write(*state, 1s);
  ASSERT_TRUE(session) << session.error();
  const std::vector<Recipient> current = {
      Recipient{.source_row_id = "I_1", .recipient_key = "k1"}};
  auto changes = compute_changes(session->base(), current);
  ASSERT_TRUE(session->apply_whole({.source = "a's run"}, current, changes));
  std::this_thread::sleep_for(TERM + 200ms);
  ASSERT_EQ(claim(b), "held:2:b");
  auto committed = session->commit();
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().kind, StoreErrorKind::Fenced)
      << committed.error();
  auto meta = store->set_meta("note", "by a, late", 1s);
  ASSERT_FALSE(meta);
  EXPECT_EQ(meta.error().kind, StoreErrorKind::Fenced);
  EXPECT_EQ(store->meta("note").value_or(std::nullopt), "by a");
  EXPECT_EQ(store->last_run_id(), 0);
  // The successor's writes, fenced by its own generation, go through.
  store->fence_writes(2);
  EXPECT_TRUE(store->set_meta("note", "by b", 1s));
  // The journal's and the lease's tables share the schema: still a store.
  auto again = Store::open(address, {.schema = schema});
  EXPECT_TRUE(again) << again.error();
}

TEST(WorkerLease, IsKeptInAPostgresStoreOnly) {
  auto opened = WorkerLease::open("store.db", "a", 1s);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind, StoreErrorKind::InvalidArgument);
}

}  // namespace
}  // namespace service::sync::recipient_store
