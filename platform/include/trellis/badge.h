#pragma once
#include <optional>
#include <string>

namespace trellis {

// Shows `count` on the desktop launcher's entry for `desktop_id` (for example
// "org.example.App.desktop"), or hides it for none, through libunity's launcher-entry
// API loaded at run time. Without the library nothing happens and nothing fails.
// Main thread only. nullopt on success, else the error text.
std::optional<std::string> set_launcher_badge(const std::string& desktop_id, std::optional<long long> count);

}  // namespace trellis
