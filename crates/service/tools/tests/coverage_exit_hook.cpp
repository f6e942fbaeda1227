// Linked into recipient-ingest in coverage builds only. Their counts are
// written when the process exits, after the run; a test that limits the file
// size to make the snapshot's write fail sets only the soft limit, and this
// lifts it to the hard one at exit so that the counts are written whole.
#include <sys/resource.h>

#include <cstdlib>

namespace {

void lift_file_size_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_FSIZE, &limit) != 0) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_FSIZE, &limit);
}

// Registered during static initialisation, so it runs before the coverage
// runtime's destructors write the counts.
const int registered = std::atexit(lift_file_size_limit);

}  // namespace
