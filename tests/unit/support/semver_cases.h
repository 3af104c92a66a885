#pragma once
// The semantic-version precedence table, shared by the version tests and the package
// version tests (which check that dpkg and rpm order the package versions the same way).
#include <utility>

namespace zephyn_test {

struct PrecedencePair {
  const char* lower;
  const char* higher;
};

inline constexpr PrecedencePair kPrecedencePairs[] = {
    // A release ranks above its pre-releases; numeric identifiers compare as numbers.
    {"1.6.0-zephyn.4", "1.6.0"},
    {"1.6.0-zephyn.4", "1.6.0-zephyn.10"},
    {"1.6.0-zephyn.9", "1.6.0-zephyn.10"},
    {"1.6.0-zephyn.4", "1.6.1-alpha"},
    // The chain from semver.org.
    {"1.0.0-alpha", "1.0.0-alpha.1"},
    {"1.0.0-alpha.1", "1.0.0-alpha.beta"},
    {"1.0.0-alpha.beta", "1.0.0-beta"},
    {"1.0.0-beta", "1.0.0-beta.2"},
    {"1.0.0-beta.2", "1.0.0-beta.11"},
    {"1.0.0-beta.11", "1.0.0-rc.1"},
    {"1.0.0-rc.1", "1.0.0"},
    // Numbers rank below texts; texts compare in ASCII order; a longer list wins a tie.
    {"1.0.0-999", "1.0.0-a"},
    {"1.0.0-1", "1.0.0-0a"},
    {"1.0.0-Z", "1.0.0-a"},
    {"1.0.0-a.b", "1.0.0-a-b"},
    {"1.0.0-zephyn", "1.0.0-zephyn.0"},
    // Core numbers, numerically.
    {"1.0.0", "2.0.0"},
    {"2.0.0", "2.1.0"},
    {"2.1.0", "2.1.1"},
    {"1.9.0", "1.10.0"},
    {"0.99.99", "1.0.0-alpha"},
    {"18446744073709551614.0.0", "18446744073709551615.0.0"},
    {"1.0.0-18446744073709551614", "1.0.0-18446744073709551615"},
};

// Versions that differ only in build metadata, which precedence ignores.
inline constexpr std::pair<const char*, const char*> kEqualVersions[] = {
    {"1.0.0+build.1", "1.0.0+other"},
    {"1.6.0-zephyn.4+x.7", "1.6.0-zephyn.4"},
    {"1.0.0", "1.0.0"},
};

}  // namespace zephyn_test
