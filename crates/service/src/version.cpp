#include "service/version.hpp"

namespace service {

// Compiled into the library, so it reports the library that was loaded, not
// the headers a program was built with.
std::string_view library_version() noexcept { return VERSION; }

}  // namespace service
