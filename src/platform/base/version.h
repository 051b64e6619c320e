// The agent's version, fixed when the executable is built. The one place
// every package reads it from: the command line, the status screen, the
// dashboard's heartbeat and the update order all show the same text.
//
// Safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ostrel {

// The version string compiled in (OSTREL_VERSION), "dev" when none was given.
const std::string& AgentVersion();

// The order of two release versions: negative when `a` is older than `b`,
// zero when they are the same release, positive when newer. A release is
// dot-separated decimal numbers ("1.4.2", an optional leading "v"; a missing
// number counts as 0), optionally followed by "-" and a pre-release label,
// which comes before the release itself ("1.4.2-rc1" < "1.4.2"; labels
// compare as text), and "+" build metadata, which is ignored. nullopt when
// either is no such version ("dev", ""): their order is unknown.
std::optional<int> CompareVersions(std::string_view a, std::string_view b);

}  // namespace ostrel
