// Over libpq's C API and this small layer rather than libpqxx: libpqxx
// reports every failure by throwing, so each call would need a catch to keep
// exceptions off our interface, and the SQLSTATE we map to StoreErrorKind is
// a plain value in the C API.
#include "sync/recipient_store/postgres.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <thread>
#include <utility>

namespace service::sync::recipient_store::detail {

StoreErrorKind failure_kind(const PgFailure& failure) {
  const std::string_view state = failure.sqlstate;
  // lock_not_available (lock_timeout), serialization_failure and
  // deadlock_detected: another connection holds what this one needs.
  if (state == "55P03" || state == "40001" || state == "40P01") {
    return StoreErrorKind::Busy;
  }
  if (state == "53100") return StoreErrorKind::Full;  // disk_full
  if (state == "XX001" || state == "XX002") return StoreErrorKind::Corrupt;
  // read_only_sql_transaction (a standby, or default_transaction_read_only)
  // and insufficient_privilege.
  if (state == "25006" || state == "42501") return StoreErrorKind::ReadOnly;
  if (state == "3D000") return StoreErrorKind::NotFound;  // no such database
  // A text the server's encoding cannot hold (a NUL, invalid UTF-8).
  if (state == "22021" || state == "22P05") {
    return StoreErrorKind::InvalidArgument;
  }
  return StoreErrorKind::Io;
}

namespace {

bool failed(const PGresult* result) {
  const ExecStatusType status = PQresultStatus(result);
  return status == PGRES_FATAL_ERROR || status == PGRES_BAD_RESPONSE;
}

// libpq's messages end in a newline and may run to several lines (DETAIL,
// HINT); a StoreError's message is one line.
std::string one_line(const char* text) {
  if (text == nullptr) return {};
  std::string line(text);
  while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) {
    line.pop_back();
  }
  for (char& c : line) {
    if (c == '\n' || c == '\t') c = ' ';
  }
  return line;
}

}  // namespace

int PgRows::size() const { return result_ ? PQntuples(result_.get()) : 0; }

bool PgRows::is_null(int row, int column) const {
  return PQgetisnull(result_.get(), row, column) == 1;
}

std::string_view PgRows::text(int row, int column) const {
  const char* data = PQgetvalue(result_.get(), row, column);
  const int length = PQgetlength(result_.get(), row, column);
  if (data == nullptr || length <= 0) return {};
  return {data, static_cast<std::size_t>(length)};
}

std::int64_t PgRows::integer(int row, int column) const {
  const std::string_view digits = text(row, column);
  std::int64_t value = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return value;
}

std::optional<std::string> PgRows::optional_text(int row, int column) const {
  if (is_null(row, column)) return std::nullopt;
  return std::string(text(row, column));
}

std::int64_t PgRows::affected() const {
  if (!result_) return 0;
  const char* count = PQcmdTuples(result_.get());
  std::int64_t value = 0;
  std::from_chars(count, count + std::strlen(count), value);
  return value;
}

void PgParams::reserve(std::size_t count) {
  values_.reserve(count);
  lengths_.reserve(count);
  formats_.reserve(count);
}

void PgParams::add(std::int64_t value) {
  auto& slot = numbers_.emplace_back();
  const auto written =
      std::to_chars(slot.data(), slot.data() + slot.size() - 1, value);
  *written.ptr = '\0';
  values_.push_back(slot.data());
  lengths_.push_back(0);
  formats_.push_back(0);
}

void PgParams::add(std::string_view text) {
  // A text past 2 GiB cannot be sent; its length is cut to what libpq takes
  // and the server then refuses the statement rather than store half.
  values_.push_back(text.data() == nullptr ? "" : text.data());
  lengths_.push_back(
      text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())
          ? std::numeric_limits<int>::max()
          : static_cast<int>(text.size()));
  formats_.push_back(1);
}

void PgParams::add(const std::optional<std::string>& text) {
  if (text) {
    add(std::string_view(*text));
  } else {
    add_null();
  }
}

void PgParams::add_null() {
  values_.push_back(nullptr);
  lengths_.push_back(0);
  formats_.push_back(0);
}

void PgParams::add_text_form(std::string text) {
  const std::string& kept = owned_.emplace_back(std::move(text));
  values_.push_back(kept.c_str());
  lengths_.push_back(0);
  formats_.push_back(0);
}

void PgParams::clear() {
  owned_.clear();
  values_.clear();
  lengths_.clear();
  formats_.clear();
  numbers_.clear();
}

PgResult<PgConnection> PgConnection::open(const std::string& conninfo) {
  // expand_dbname: the string is a whole connection string (URI or pairs),
  // not only a database's name; what it sets wins over the defaults before
  // it. libpq waits for ever for a server that does not answer the
  // connection: bounded unless the address says otherwise.
  const char* const keywords[] = {
      "connect_timeout", "fallback_application_name", "dbname", nullptr};
  const char* const values[] = {"30", "recipient-ingest", conninfo.c_str(),
                                nullptr};
  PgConnection connection;
  connection.conn_.reset(PQconnectdbParams(keywords, values, 1));
  if (!connection.conn_) {
    return std::unexpected(
        PgFailure{.message = "out of memory", .connection_lost = true});
  }
  if (PQstatus(connection.conn_.get()) != CONNECTION_OK) {
    return std::unexpected(connection.connection_failure());
  }
  // The server's notices ("already exists, skipping") are not ours to
  // print: libpq's default writes them to stderr.
  PQsetNoticeProcessor(
      connection.conn_.get(), [](void*, const char*) {}, nullptr);
  // Non-blocking, so that sending too waits on our deadline, not the
  // kernel's.
  if (PQsetnonblocking(connection.conn_.get(), 1) != 0) {
    return std::unexpected(connection.connection_failure());
  }
  return connection;
}

void PgConnection::set_statement_bound(
    std::chrono::milliseconds statement_timeout) {
  // No statement bound asked for: none here either.
  answer_bound_ = statement_timeout.count() > 0
                      ? statement_timeout + std::chrono::seconds(5)
                      : std::chrono::milliseconds::zero();
}

std::chrono::steady_clock::time_point PgConnection::deadline() const {
  if (answer_bound_.count() <= 0) {
    return std::chrono::steady_clock::time_point::max();
  }
  return std::chrono::steady_clock::now() + answer_bound_;
}

bool PgConnection::wait_for(short events,
                            std::chrono::steady_clock::time_point until) {
  using std::chrono::steady_clock;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        until - steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd watched{.fd = PQsocket(conn_.get()), .events = events, .revents = 0};
    // A lost socket is not waited on: libpq's next call reports it.
    if (watched.fd < 0) return true;
    const int ready = poll(
        &watched, 1,
        static_cast<int>(std::min<long long>(left.count(), 1'000'000'000)));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return true;
  }
}

PgResult<PgRows> PgConnection::answer(bool sent) {
  if (!sent) return std::unexpected(connection_failure());
  const auto until = deadline();
  PGconn* conn = conn_.get();
  while (PQflush(conn) == 1) {
    if (!wait_for(POLLIN | POLLOUT, until)) {
      return std::unexpected(unanswered());
    }
    if (PQconsumeInput(conn) == 0) break;
  }
  std::unique_ptr<PGresult, PgResultClearer> kept;
  for (;;) {
    while (PQisBusy(conn) == 1) {
      if (!wait_for(POLLIN, until)) return std::unexpected(unanswered());
      if (PQconsumeInput(conn) == 0) break;
    }
    PGresult* result = PQgetResult(conn);
    if (result == nullptr) break;
    const ExecStatusType status = PQresultStatus(result);
    if (kept && failed(kept.get())) {
      PQclear(result);
    } else {
      kept.reset(result);
    }
    if (status == PGRES_COPY_IN || status == PGRES_COPY_OUT) break;
  }
  return checked(kept.release());
}

PgFailure PgConnection::unanswered() {
  const std::string message =
      "the database did not answer within " +
      std::to_string(
          std::chrono::ceil<std::chrono::seconds>(answer_bound_).count()) +
      " s";
  // PQcancel blocks on its own connection to the server: on a thread of
  // its own, so that only the grace below bounds this call.
  if (PGcancel* cancel = PQgetCancel(conn_.get())) {
    std::thread([cancel] {
      std::array<char, 256> ignored{};
      PQcancel(cancel, ignored.data(), static_cast<int>(ignored.size()));
      PQfreeCancel(cancel);
    }).detach();
  }
  PGconn* conn = conn_.get();
  const auto grace = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  bool answered = true;
  while (answered && PQisBusy(conn) == 1) {
    answered = wait_for(POLLIN, grace) && PQconsumeInput(conn) == 1;
  }
  while (answered) {
    PGresult* result = PQgetResult(conn);
    if (result == nullptr) break;
    const ExecStatusType status = PQresultStatus(result);
    PQclear(result);
    // Still copying, or more to wait for: not a session to go on with.
    answered = status != PGRES_COPY_IN && status != PGRES_COPY_OUT &&
               PQisBusy(conn) == 0;
  }
  if (!answered || PQstatus(conn) != CONNECTION_OK) {
    conn_.reset();
    return {.message = message, .connection_lost = true};
  }
  return {.message = message};
}

PgFailure PgConnection::connection_failure() const {
  return {.message = one_line(PQerrorMessage(conn_.get())),
          .connection_lost = PQstatus(conn_.get()) != CONNECTION_OK};
}

PgResult<PgRows> PgConnection::checked(PGresult* raw) const {
  PgRows rows(raw);
  if (raw == nullptr) return std::unexpected(connection_failure());
  const ExecStatusType status = PQresultStatus(raw);
  // COPY IN: the start of copy_in's data.
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK ||
      status == PGRES_COPY_IN) {
    return rows;
  }
  const char* state = PQresultErrorField(raw, PG_DIAG_SQLSTATE);
  const char* primary = PQresultErrorField(raw, PG_DIAG_MESSAGE_PRIMARY);
  PgFailure failure{
      .sqlstate = state != nullptr ? state : "",
      .message =
          one_line(primary != nullptr ? primary : PQresultErrorMessage(raw)),
      .connection_lost = PQstatus(conn_.get()) != CONNECTION_OK};
  if (failure.message.empty()) failure.message = one_line(PQresStatus(status));
  return std::unexpected(std::move(failure));
}

PgResult<void> PgConnection::execute(const std::string& sql) {
  auto done = answer(PQsendQuery(conn_.get(), sql.c_str()) == 1);
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

PgResult<PgRows> PgConnection::query(const std::string& sql,
                                     const PgParams& params) {
  return answer(PQsendQueryParams(conn_.get(), sql.c_str(), params.size(),
                                  nullptr, params.values(), params.lengths(),
                                  params.formats(), 0) == 1);
}

PgResult<void> PgConnection::prepare(const std::string& name,
                                     const std::string& sql) {
  auto done = answer(
      PQsendPrepare(conn_.get(), name.c_str(), sql.c_str(), 0, nullptr) == 1);
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

PgResult<PgRows> PgConnection::run(const std::string& name,
                                   const PgParams& params) {
  return answer(PQsendQueryPrepared(conn_.get(), name.c_str(), params.size(),
                                    params.values(), params.lengths(),
                                    params.formats(), 0) == 1);
}

PgResult<void> PgConnection::copy_in(const std::string& sql,
                                     std::string_view data) {
  if (auto started = answer(PQsendQuery(conn_.get(), sql.c_str()) == 1);
      !started) {
    return std::unexpected(std::move(started.error()));
  }
  PGconn* conn = conn_.get();
  // Each piece and the end waits at most the bound for room to send.
  const auto put = [&](const auto& attempt) -> PgResult<bool> {
    for (;;) {
      const int done = attempt();
      if (done != 0) return done == 1;
      if (!wait_for(POLLIN | POLLOUT, deadline())) {
        return std::unexpected(unanswered());
      }
      PQconsumeInput(conn);
    }
  };
  // Sent in pieces of at most 1 MiB: PQputCopyData takes an int length.
  constexpr std::size_t PIECE = std::size_t{1} << 20;
  bool sent = true;
  for (std::size_t at = 0; at < data.size() && sent; at += PIECE) {
    const std::size_t size = std::min(PIECE, data.size() - at);
    auto piece = put([&] {
      return PQputCopyData(conn, data.data() + at, static_cast<int>(size));
    });
    if (!piece) return std::unexpected(std::move(piece.error()));
    sent = *piece;
  }
  auto ended = put(
      [&] { return PQputCopyEnd(conn, sent ? nullptr : "the client failed"); });
  if (!ended) return std::unexpected(std::move(ended.error()));
  if (!*ended) return std::unexpected(connection_failure());
  if (auto done = answer(true); !done) {
    return std::unexpected(std::move(done.error()));
  }
  if (!sent) return std::unexpected(connection_failure());
  return {};
}

bool PgConnection::in_transaction() const {
  const PGTransactionStatusType status = PQtransactionStatus(conn_.get());
  return status == PQTRANS_INTRANS || status == PQTRANS_INERROR ||
         status == PQTRANS_ACTIVE;
}

bool PgConnection::usable() const {
  return conn_ && PQstatus(conn_.get()) == CONNECTION_OK;
}

void append_copy_field(std::string& out, std::string_view text) {
  for (const char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
}

void append_copy_field(std::string& out,
                       const std::optional<std::string>& text) {
  if (text) {
    append_copy_field(out, std::string_view(*text));
  } else {
    out += "\\N";
  }
}

namespace {
constexpr char HEX[] = "0123456789abcdef";
}  // namespace

void append_copy_bytes(std::string& out, std::string_view bytes) {
  out += "\\\\x";
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    out += HEX[byte >> 4];
    out += HEX[byte & 0xf];
  }
}

void append_array_element(std::string& out,
                          const std::optional<std::string_view>& text) {
  if (!text) {
    out += "NULL";
    return;
  }
  out += '"';
  for (const char c : *text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

std::string text_array(std::span<const std::string> texts) {
  std::string out = "{";
  for (const std::string& text : texts) {
    if (out.size() > 1) out += ',';
    append_array_element(out, std::string_view(text));
  }
  out += '}';
  return out;
}

std::optional<std::string> decode_bytea(std::string_view text) {
  if (!text.starts_with("\\x") || text.size() % 2 != 0) return std::nullopt;
  const auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string bytes;
  bytes.reserve((text.size() - 2) / 2);
  for (std::size_t at = 2; at < text.size(); at += 2) {
    const int high = value(text[at]);
    const int low = value(text[at + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes += static_cast<char>((high << 4) | low);
  }
  return bytes;
}

std::string quoted_identifier(std::string_view name) {
  std::string quoted = "\"";
  for (const char c : name) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

}  // namespace service::sync::recipient_store::detail
