// A real PostgreSQL server for the tests, started once and shared.
//
// Under ctest, a fixture starts one cluster for the whole test binary
// (`pg_test_cluster start STATE`, see CMakeLists.txt) and the tests find it
// through the file STATE named by SERVICE_TEST_POSTGRES; a binary run by
// hand without that variable starts a cluster of its own at the first call
// and stops it at exit (a watching process stops it too should the binary
// abort or crash). Either way: `initdb` into a fresh temporary folder
// (as `nobody` when run as root, since initdb refuses root), SCRAM
// passwords required on every connection, the server listening on a Unix
// socket in that folder and on a free loopback port, and the password only
// in a password file that libpq reads (never in a connection string).
//
// Each test takes a fresh schema name, so tests running side by side in one
// cluster never meet. Safe to call from any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace service::test {

struct PgCluster {
  std::filesystem::path folder{};  // the socket, the password file, data/
  int port = 0;                    // on 127.0.0.1
  std::string user{};              // a superuser of the cluster
  std::string database{};          // an empty database of the tests

  // libpq's key=value address over the Unix socket; the password comes from
  // the password file it names.
  [[nodiscard]] std::string address() const;
  // The same over TCP on loopback.
  [[nodiscard]] std::string tcp_address() const;
  [[nodiscard]] std::filesystem::path password_file() const;
};

// Starts a cluster in a new temporary folder; the message says why not.
[[nodiscard]] std::expected<PgCluster, std::string> start_pg_cluster();
// Stops the cluster at once and removes its folder.
void stop_pg_cluster(const PgCluster& cluster);
// Stops `cluster` (as stop_pg_cluster) when it leaves the scope: for a test
// that starts a cluster of its own.
struct PgClusterStop {
  const PgCluster& cluster;
  ~PgClusterStop() { stop_pg_cluster(cluster); }
};

// Stops the cluster's server at once (as a crash would), keeping its folder;
// starts it again on the same socket and port. False when pg_ctl failed.
[[nodiscard]] bool stop_pg_server(const PgCluster& cluster);
[[nodiscard]] bool start_pg_server(const PgCluster& cluster);

// Keeps a cluster's settings in `state` for other processes, and reads them.
[[nodiscard]] bool save_pg_cluster(const PgCluster& cluster,
                                   const std::filesystem::path& state);
[[nodiscard]] std::expected<PgCluster, std::string> load_pg_cluster(
    const std::filesystem::path& state);

// The cluster of this test binary: the fixture's, else one of this
// process's own, started at the first call and stopped at exit. Fails the
// calling test (and every later one) when none can be had.
[[nodiscard]] const PgCluster& shared_pg_cluster();

// SQL on a connection of the test's own, to set the scene or look at it:
// the first cell of its result ("" when none), or "error: " and libpq's
// message.
[[nodiscard]] std::string pg_sql(const std::string& address,
                                 const std::string& sql);

// A schema name no other test of any process has used: "t_" then the
// process id and a count.
[[nodiscard]] std::string fresh_pg_schema();

}  // namespace service::test
