#include "serve/sync_worker.hpp"

#include <utility>

namespace service::tools {

// A placeholder until the worker reads items: it knows no project and
// applies nothing.
struct SyncWorker::Impl {
  std::string project_node_id{};
};

SyncWorker::SyncWorker(const ServeOptions& /*options*/, std::string /*token*/,
                       ServeMetrics& /*metrics*/)
    : impl_(std::make_unique<Impl>()) {}

SyncWorker::~SyncWorker() { stop(); }

std::expected<void, std::string> SyncWorker::start() { return {}; }

const std::string& SyncWorker::project_node_id() const {
  return impl_->project_node_id;
}

void SyncWorker::notify() {}

ServeStatus SyncWorker::status() const { return {}; }

void SyncWorker::stop() {}

}  // namespace service::tools
