// The worker lease over the store's libpq layer: one row among the delivery
// journal's tables, taken and renewed by single statements on the
// database's clock, so that the servers' clocks need not agree.
#include "sync/recipient_store/worker_lease.hpp"

#include <utility>

#include "sync/recipient_store/journal_postgres.hpp"
#include "sync/recipient_store/lease_fence.hpp"
#include "sync/recipient_store/store_address.hpp"

namespace service::sync::recipient_store {
namespace detail {
namespace {

// Renews the holder's own lease (its generation kept) or takes one that is
// free or over (the next generation); no row when another holds it.
constexpr const char* CLAIM =
    "INSERT INTO @.worker_lease AS l (one, holder, generation, expires_at) "
    "VALUES (true, $1, 1, clock_timestamp() + $2::bigint * interval '1 ms') "
    "ON CONFLICT (one) DO UPDATE SET "
    " generation = CASE WHEN l.holder = EXCLUDED.holder "
    "  AND l.expires_at > clock_timestamp() THEN l.generation "
    "  ELSE l.generation + 1 END, "
    " holder = EXCLUDED.holder, expires_at = EXCLUDED.expires_at "
    "WHERE l.holder = EXCLUDED.holder OR l.expires_at <= clock_timestamp() "
    "RETURNING generation";
// The database judges the expiry here too. The third column arrives as text, which claim compares
// with "t".
constexpr const char* HOLDER =
    "SELECT holder, generation, expires_at > clock_timestamp() "
    "FROM @.worker_lease";
// Only the expiry moves, while holder and generation stay in the row. After generation 4 is
// released, the next claim gets 5, even from the same holder, because CLAIM keeps a generation
// only while the term still runs.
constexpr const char* RELEASE =
    "UPDATE @.worker_lease SET expires_at = clock_timestamp() "
    "WHERE holder = $1 AND expires_at > clock_timestamp()";

}  // namespace

// Finds a row only while the lease still has the caller's generation. FOR SHARE then locks that
// row until the writing transaction ends, so a takeover, which updates the row, waits for the
// commit. The expiry is not tested: a holder whose term ran out passes until someone claims the
// next generation.
std::string lease_fence_sql(const std::string& quoted_schema) {
  return in_schema(
      "SELECT 1 FROM @.worker_lease WHERE generation = $1::bigint FOR SHARE",
      quoted_schema);
}

StoreError fenced_error(const std::string& shown, std::int64_t generation) {
  return {.kind = StoreErrorKind::Fenced,
          .message = shown +
                     ": another server took the worker's lease over (this "
                     "one held generation " +
                     std::to_string(generation) + "); nothing was committed"};
}

// The holder's name is owned here because claim and release bind it again on each call, long after
// the view given to open may be gone.
struct LeaseConnection {
  JournalSession c;
  std::string holder;
};

}  // namespace detail

WorkerLease::WorkerLease(std::unique_ptr<detail::LeaseConnection> connection)
    : connection_(std::move(connection)) {}
WorkerLease::WorkerLease(WorkerLease&&) noexcept = default;
WorkerLease& WorkerLease::operator=(WorkerLease&&) noexcept = default;
// Defaulted here rather than in the header, where LeaseConnection is only declared: unique_ptr
// needs the complete type to delete it.
WorkerLease::~WorkerLease() = default;

std::expected<WorkerLease, StoreError> WorkerLease::open(
    std::string_view address, std::string_view holder,
    std::chrono::milliseconds wait, std::string_view schema) {
  const StoreAddress parsed = parse_store_address(address);
  if (parsed.engine != StoreEngine::Postgres) {
    return std::unexpected(StoreError{
        .kind = StoreErrorKind::InvalidArgument,
        .message = parsed.shown +
                   ": a worker lease is kept in a PostgreSQL store only"});
  }
  auto session = detail::open_journal_session(parsed.target, parsed.shown,
                                              std::string(schema), wait);
  if (!session) return std::unexpected(std::move(session.error()));
  auto connection =
      std::make_unique<detail::LeaseConnection>(detail::LeaseConnection{
          .c = std::move(*session), .holder = std::string(holder)});
  detail::JournalSession& c = connection->c;
  // Prepared once per connection, with the schema already written in. Claim and release run these
  // statements by name, so a name changed here must change there too.
  for (const auto& [name, sql] :
       {std::pair{"lease_claim", detail::CLAIM},
        std::pair{"lease_holder", detail::HOLDER},
        std::pair{"lease_release", detail::RELEASE}}) {
    if (auto prepared = c.db.prepare(name, detail::in_schema(sql, c.schema));
        !prepared) {
      return std::unexpected(
          detail::journal_failure(c.shown, prepared.error(), "prepare"));
    }
  }
  return WorkerLease(std::move(connection));
}

std::expected<LeaseView, StoreError> WorkerLease::claim(
    std::chrono::milliseconds term) {
  detail::LeaseConnection& l = *connection_;
  detail::PgParams params(2);
  params.add(std::string_view(l.holder));
  // CLAIM multiplies this number by one millisecond: the default term of 10'000 makes a lease of
  // ten seconds.
  params.add(static_cast<std::int64_t>(term.count()));
  auto claimed = l.c.db.run("lease_claim", params);
  if (!claimed) {
    return std::unexpected(detail::journal_failure(l.c.shown, claimed.error(),
                                                   "claim the worker's lease"));
  }
  // One row means renewed or taken. If A holds generation 3 and its term still runs, A's claim
  // returns 3 and B's returns no row; once the term is over, either of them gets 4.
  if (claimed->size() == 1) {
    return LeaseView{
        .held = true, .generation = claimed->integer(0, 0), .holder = l.holder};
  }
  // A second statement, so the lease may end or change hands after the claim was refused. The view
  // tells what this later read found, and `held` stays false even if the lease has become free.
  auto current = l.c.db.run("lease_holder", detail::PgParams{});
  if (!current) {
    return std::unexpected(detail::journal_failure(l.c.shown, current.error(),
                                                   "read the worker's lease"));
  }
  LeaseView view;
  // A lease that is over is reported as held by no one, with generation 0, although its row still
  // stores the last holder and number.
  if (current->size() == 1 && current->text(0, 2) == "t") {
    view.holder = std::string(current->text(0, 0));
    view.generation = current->integer(0, 1);
  }
  return view;
}

std::expected<void, StoreError> WorkerLease::release() {
  detail::LeaseConnection& l = *connection_;
  detail::PgParams params(1);
  params.add(std::string_view(l.holder));
  // Updating no row is a success too, so releasing twice or after a takeover does no harm to the
  // successor's lease.
  if (auto done = l.c.db.run("lease_release", params); !done) {
    return std::unexpected(detail::journal_failure(
        l.c.shown, done.error(), "release the worker's lease"));
  }
  return {};
}

}  // namespace service::sync::recipient_store
