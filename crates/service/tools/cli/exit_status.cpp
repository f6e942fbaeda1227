/*
 * Prints a mode's message by its explicit length, since a string_view need not end in a null.
 */
#include "cli/exit_status.hpp"

#include <cstdio>

namespace service::tools {

int fail(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()),
               message.data());
  return EXIT_INPUT_ERROR;
}

}  // namespace service::tools
