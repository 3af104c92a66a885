#include "updater/updater_payloads.h"

#include "trellis/json.h"

namespace zephyn {

namespace {

// Non-ASCII stays as its UTF-8 bytes; a broken sequence is replaced rather than thrown.
std::string json_string(const std::string& text) {
  return trellis::Json(text).dump(-1, ' ', false, trellis::Json::error_handler_t::replace);
}

// The shortest decimal that reads back, integral values with one fractional digit (50.0).
std::string json_number(double value) { return trellis::Json(value).dump(); }

}  // namespace

std::string update_available_json(const std::optional<std::string>& version) {
  if (!version) return "null";
  return "{\"version\":" + json_string(*version) + "}";
}

std::string update_progress_json(const DesktopUpdateProgress& progress) {
  std::string out = "{\"status\":" + json_string(progress.status) + ",\"percent\":" + json_number(progress.percent);
  if (progress.version) out += ",\"version\":" + json_string(*progress.version);
  return out + "}";
}

std::string update_progress_json(const std::optional<DesktopUpdateProgress>& progress) {
  return progress ? update_progress_json(*progress) : "null";
}

}  // namespace zephyn
