// The tests' PostgreSQL for a whole ctest run: `start STATE` starts a
// cluster and writes its settings to STATE; `stop STATE` stops it and
// removes its folder and STATE. ctest's fixtures run it around the tests.
#include <cstdio>
#include <filesystem>
#include <string_view>

#include "support/pg_cluster.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: pg_test_cluster start|stop STATE\n");
    return 2;
  }
  const std::string_view command = argv[1];
  const std::filesystem::path state = argv[2];
  if (command == "start") {
    // A cluster a run before left behind (killed before its cleanup).
    if (auto old = service::test::load_pg_cluster(state)) {
      service::test::stop_pg_cluster(*old);
    }
    auto cluster = service::test::start_pg_cluster();
    if (!cluster) {
      std::fprintf(stderr, "%s\n", cluster.error().c_str());
      return 1;
    }
    if (!service::test::save_pg_cluster(*cluster, state)) {
      service::test::stop_pg_cluster(*cluster);
      return 1;
    }
    return 0;
  }
  if (command == "stop") {
    auto cluster = service::test::load_pg_cluster(state);
    if (!cluster) return 0;
    service::test::stop_pg_cluster(*cluster);
    std::error_code ignored;
    std::filesystem::remove(state, ignored);
    return 0;
  }
  std::fprintf(stderr, "usage: pg_test_cluster start|stop STATE\n");
  return 2;
}
