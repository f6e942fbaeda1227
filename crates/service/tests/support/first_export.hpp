// The TSV export the tool's end-to-end tests give their first run: three
// people, each with a GitHub profile and a Discord name and id, the last of
// them under a GitHub name a later export can rename.
#pragma once

#include <string_view>

namespace service::test {

inline constexpr std::string_view FIRST_EXPORT =
    "Title\tgithub_profile_url\tdiscord_username\tdiscord_user_id\n"
    "Ada\thttps://github.com/ada\tada\t1001\n"
    "Grace\thttps://github.com/grace\tgrace\t1002\n"
    "Old\thttps://github.com/oldname\told\t1003\n";

}  // namespace service::test
