// The TSV exports the tool's end-to-end tests give their first runs: three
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

// The export after it: Ada's Discord name changes, oldname is renamed to
// newname (the same Discord id), Linus is new.
inline constexpr std::string_view SECOND_EXPORT =
    "Title\tgithub_profile_url\tdiscord_username\tdiscord_user_id\n"
    "Ada\thttps://github.com/ada\tada_l\t1001\n"
    "Grace\thttps://github.com/grace\tgrace\t1002\n"
    "New\thttps://github.com/newname\told\t1003\n"
    "Linus\t\t\t\n";

}  // namespace service::test
