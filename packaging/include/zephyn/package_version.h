#pragma once
#include <optional>
#include <string>

#include "trellis/semver.h"

namespace zephyn {

// The version that the deb and rpm packages of a release carry, ordered by dpkg and rpm
// as semantic-version precedence orders the releases. The pre-release's "-" becomes "~",
// which both sort before the release itself ("1.6.0-zephyn.4" becomes "1.6.0~zephyn.4");
// build metadata is dropped, as precedence ignores it.
//
// A pre-release must be one word of ASCII letters followed by numbers only ("zephyn.4",
// "rc.1", "beta"): both managers rank a number above a word where precedence ranks it
// below, and dpkg takes a "-" as the start of the Debian revision, so other forms would
// be ordered wrongly and are refused.
std::optional<std::string> package_version(const trellis::SemVer& version, std::string* error = nullptr);

}  // namespace zephyn
