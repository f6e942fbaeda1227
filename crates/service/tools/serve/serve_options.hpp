// What `recipient-ingest serve` is told on its command line.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace service::tools {

struct ServeOptions {
  std::string github{};  // "OWNER/NUMBER", an organization's project
  std::string github_endpoint{"https://api.github.com"};
  std::optional<std::string> token_file{};  // when no token is in the env
  std::string store{};                      // the recipients' store
  // Where pending deliveries are kept, apart from the store's write lock;
  // empty: the store's path with ".deliveries" added.
  std::string journal{};
  // PostgreSQL: the schema of the store, the journal and the worker lease.
  std::string schema{"recipient_ingest"};
  std::string listen{"127.0.0.1:8080"};        // the webhook's address
  std::string admin_listen{"127.0.0.1:8081"};  // /changes, /metrics, /healthz
  // Host names the admin address answers beside localhost and IP literals.
  std::vector<std::string> admin_hosts{};
  std::string webhook_path{"/webhook"};
  std::string webhook_secret_file{};  // the secret, never on the command line
  // A burst of deliveries gathers for this long into one read by id.
  std::chrono::milliseconds gather_delay{std::chrono::milliseconds(250)};
  // A whole read of the board this often; one at start unless the store's
  // last whole read is more recent than this.
  std::chrono::seconds reconcile{std::chrono::hours(1)};
  std::optional<std::string> on_change{};  // run with each run's document
  std::chrono::milliseconds request_timeout{std::chrono::seconds(15)};
  double wait_lock{30};  // seconds a run waits for the store's write lock
  // Beside a PostgreSQL store: how long the worker's lease lasts unrenewed.
  std::chrono::milliseconds lease_term{std::chrono::seconds(10)};
  std::size_t max_connections{256};
  bool quiet{false};  // log errors only
};

}  // namespace service::tools
