#include "support/pg_cluster.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <vector>

extern char** environ;

namespace service::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* TEST_USER = "ingest_test";
constexpr const char* TEST_DATABASE = "postgres";

struct RunAs {
  uid_t uid;
  gid_t gid;
};

// Where Debian keeps the server's programs (off PATH): `pg_config --bindir`.
std::expected<fs::path, std::string> server_programs() {
  if (const char* given = std::getenv("SERVICE_TEST_PG_BINDIR")) return given;
  FILE* out = ::popen("pg_config --bindir 2>/dev/null", "r");
  if (out == nullptr) return std::unexpected("cannot run pg_config");
  char line[4096] = {};
  const bool read = std::fgets(line, sizeof line, out) != nullptr;
  ::pclose(out);
  std::string folder = read ? line : "";
  while (!folder.empty() && (folder.back() == '\n' || folder.back() == ' ')) {
    folder.pop_back();
  }
  if (folder.empty() || !fs::exists(fs::path(folder) / "initdb")) {
    return std::unexpected(
        "no PostgreSQL server programs (pg_config --bindir: '" + folder +
        "'); scripts/install-deps.sh installs postgresql-15");
  }
  return fs::path(folder);
}

// Runs `argv` as `as` (when set: the server's programs refuse root), its
// output appended to `log`; its exit status, or -1 when it could not start.
int run(std::vector<std::string> argv, const std::optional<RunAs>& as,
        const fs::path& log) {
  if (as) {
    std::vector<std::string> wrapped = {
        "setpriv", "--reuid=" + std::to_string(as->uid),
        "--regid=" + std::to_string(as->gid), "--clear-groups", "--"};
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    argv = std::move(wrapped);
  }
  std::vector<char*> args;
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  const int spawned =
      posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A loopback port nothing listens on now (the server binds it next; another
// process taking it meanwhile makes the start fail and be tried again).
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

std::string random_password() {
  std::ifstream random("/dev/urandom", std::ios::binary);
  std::string password;
  for (int i = 0; i < 24; ++i) {
    const int byte = random.get();
    password += "0123456789abcdef"[(byte < 0 ? i : byte) & 0xf];
  }
  return password;
}

// The unprivileged user the server runs as when the tests run as root.
std::optional<RunAs> server_user() {
  if (::geteuid() != 0) return std::nullopt;
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) return RunAs{.uid = 65534, .gid = 65534};
  return RunAs{.uid = nobody->pw_uid, .gid = nobody->pw_gid};
}

std::string read_log(const fs::path& log) {
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Starts the server of `cluster`'s folder on its socket and port.
bool start_server(const fs::path& programs, const PgCluster& cluster,
                  const std::optional<RunAs>& as, const fs::path& log) {
  const std::string options =
      "-c listen_addresses=127.0.0.1 -p " + std::to_string(cluster.port) +
      " -k " + cluster.folder.string() +
      " -c fsync=off -c full_page_writes=off -c max_connections=200";
  return run({(programs / "pg_ctl").string(), "--pgdata",
              (cluster.folder / "data").string(), "--log", log.string(), "-w",
              "-t", "60", "-o", options, "start"},
             as, log) == 0;
}

}  // namespace

std::string PgCluster::address() const {
  return "host=" + folder.string() + " port=" + std::to_string(port) +
         " user=" + user + " dbname=" + database +
         " passfile=" + password_file().string();
}

std::string PgCluster::tcp_address() const {
  return "host=127.0.0.1 port=" + std::to_string(port) + " user=" + user +
         " dbname=" + database + " passfile=" + password_file().string();
}

fs::path PgCluster::password_file() const { return folder / "passfile"; }

std::expected<PgCluster, std::string> start_pg_cluster() {
  auto programs = server_programs();
  if (!programs) return std::unexpected(programs.error());
  std::string pattern = (fs::temp_directory_path() / "pg_test.XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return std::unexpected("cannot make a temporary folder");
  }
  PgCluster cluster{
      .folder = pattern, .user = TEST_USER, .database = TEST_DATABASE};
  const auto as = server_user();
  const fs::path log = cluster.folder / "server.log";
  const auto fail = [&](const std::string& what) {
    std::string text = what + "\n" + read_log(log);
    std::error_code ignored;
    fs::remove_all(cluster.folder, ignored);
    return std::unexpected(std::move(text));
  };
  if (as && ::chown(cluster.folder.c_str(), as->uid, as->gid) != 0) {
    return fail("cannot give the folder to the server's user");
  }
  const std::string password = random_password();
  const fs::path initial = cluster.folder / "initial_password";
  { std::ofstream(initial) << password << "\n"; }
  ::chmod(initial.c_str(), 0600);
  if (as) static_cast<void>(::chown(initial.c_str(), as->uid, as->gid));
  { std::ofstream(log, std::ios::app); }
  if (as) static_cast<void>(::chown(log.c_str(), as->uid, as->gid));
  const int made =
      run({(*programs / "initdb").string(), "--pgdata",
           (cluster.folder / "data").string(), "--username", TEST_USER,
           "--auth", "scram-sha-256", "--pwfile", initial.string(),
           "--encoding", "UTF8", "--locale", "C", "--no-sync"},
          as, log);
  fs::remove(initial);
  if (made != 0) return fail("initdb failed");
  {
    std::ofstream passfile(cluster.password_file());
    passfile << "*:*:*:" << TEST_USER << ":" << password << "\n";
  }
  ::chmod(cluster.password_file().c_str(), 0600);
  // The tests' data is thrown away at the end: not syncing it keeps CI fast;
  // what a commit means on disk is the server's business, not the tests'.
  for (int attempt = 0; attempt < 3; ++attempt) {
    cluster.port = free_port();
    if (start_server(*programs, cluster, as, log)) return cluster;
  }
  return fail("pg_ctl start failed");
}

bool stop_pg_server(const PgCluster& cluster) {
  auto programs = server_programs();
  return programs && run({(*programs / "pg_ctl").string(), "--pgdata",
                          (cluster.folder / "data").string(), "-m", "immediate",
                          "-w", "stop"},
                         server_user(), "/dev/null") == 0;
}

bool start_pg_server(const PgCluster& cluster) {
  auto programs = server_programs();
  return programs && start_server(*programs, cluster, server_user(),
                                  cluster.folder / "server.log");
}

void stop_pg_cluster(const PgCluster& cluster) {
  if (cluster.folder.empty()) return;
  if (auto programs = server_programs()) {
    static_cast<void>(run(
        {(*programs / "pg_ctl").string(), "--pgdata",
         (cluster.folder / "data").string(), "-m", "immediate", "-w", "stop"},
        server_user(), "/dev/null"));
  }
  std::error_code ignored;
  fs::remove_all(cluster.folder, ignored);
}

bool save_pg_cluster(const PgCluster& cluster, const fs::path& state) {
  std::ofstream out(state, std::ios::trunc);
  out << cluster.folder.string() << "\n"
      << cluster.port << "\n"
      << cluster.user << "\n"
      << cluster.database << "\n";
  return static_cast<bool>(out);
}

std::expected<PgCluster, std::string> load_pg_cluster(const fs::path& state) {
  std::ifstream in(state);
  PgCluster cluster;
  std::string folder;
  if (!std::getline(in, folder) ||
      !(in >> cluster.port >> cluster.user >> cluster.database)) {
    return std::unexpected("cannot read the cluster's settings in " +
                           state.string());
  }
  cluster.folder = folder;
  return cluster;
}

namespace {

// A cluster this process started; stopped when the process exits (and not
// by a forked child that exits).
struct OwnCluster {
  PgCluster cluster;
  pid_t owner = 0;
  ~OwnCluster() {
    if (owner == ::getpid()) stop_pg_cluster(cluster);
  }
};

// A process that stops `cluster` once this one is gone, however it ends:
// an abort or a crash runs no destructor, and the server would outlive the
// test. It waits for the end of a pipe whose other end only this process
// holds (close-on-exec, so no child keeps it).
void watch_cluster(const PgCluster& cluster) {
  auto programs = server_programs();
  if (!programs) return;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return;
  std::string stop = "cat >/dev/null; ";
  if (const auto as = server_user()) {
    stop += "setpriv --reuid=" + std::to_string(as->uid) +
            " --regid=" + std::to_string(as->gid) + " --clear-groups -- ";
  }
  // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) of one
  // long chain of + on std::string.
  const std::string pg_ctl = (*programs / "pg_ctl").string();
  const std::string data = (cluster.folder / "data").string();
  const std::string folder = cluster.folder.string();
  stop.append("'").append(pg_ctl).append("' --pgdata '").append(data);
  stop.append("' -m immediate -w stop; rm -rf '").append(folder).append("'");
  std::vector<std::string> argv = {"sh", "-c", stop};
  std::vector<char*> args;
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ends[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // A session of its own: a kill of this process's group (ctest's or
  // timeout's, at a time limit) leaves the watcher to do its work.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  static_cast<void>(posix_spawn(&pid, "/bin/sh", &actions, &attributes,
                                args.data(), environ));
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(ends[0]);
  // ends[1] stays open until this process ends.
}

}  // namespace

const PgCluster& shared_pg_cluster() {
  static std::once_flag once;
  static std::expected<PgCluster, std::string> found =
      std::unexpected("not started");
  static OwnCluster own;
  std::call_once(once, [] {
    if (const char* state = std::getenv("SERVICE_TEST_POSTGRES")) {
      found = load_pg_cluster(state);
      return;
    }
    found = start_pg_cluster();
    if (found) {
      own.cluster = *found;
      own.owner = ::getpid();
      watch_cluster(*found);
    }
  });
  if (!found) {
    std::fprintf(stderr, "no PostgreSQL for the tests: %s\n",
                 found.error().c_str());
    std::abort();
  }
  return *found;
}

std::string fresh_pg_schema() {
  static std::atomic<int> count{0};
  return "t_" + std::to_string(::getpid()) + "_" + std::to_string(count++);
}

std::string pg_sql(const std::string& address, const std::string& sql) {
  const std::unique_ptr<PGconn, decltype(&PQfinish)> conn(
      PQconnectdb(address.c_str()), &PQfinish);
  const std::unique_ptr<PGresult, decltype(&PQclear)> result(
      PQexec(conn.get(), sql.c_str()), &PQclear);
  const ExecStatusType status = PQresultStatus(result.get());
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
    return std::string("error: ") + PQerrorMessage(conn.get());
  }
  return PQntuples(result.get()) > 0 ? PQgetvalue(result.get(), 0, 0) : "";
}

}  // namespace service::test
