#include "trellis/json.h"

namespace trellis {

std::string describe_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case Json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case Json::value_t::string:
      return "string " + value.dump();
    case Json::value_t::array:
    case Json::value_t::binary:
      return "sequence";
    case Json::value_t::object:
      return "map";
    case Json::value_t::discarded:
      break;
  }
  return "unknown";
}

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape starting at i, or -1.
long escape_at(std::string_view text, std::size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  long unit = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    int d = hex_digit(text[k]);
    if (d < 0) return -1;
    unit = unit * 16 + d;
  }
  return unit;
}

bool is_high(long unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low(long unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// One pass over the text outside and inside strings: checks the nesting and finds the
// surrogate escapes that have no partner. Their offsets go to `lone`.
bool scan(std::string_view text, std::vector<std::size_t>& lone, std::string* error) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '"') {
        in_string = false;
      } else if (c == '\\' && i + 1 < text.size()) {
        const long unit = escape_at(text, i);
        if (is_high(unit) && is_low(escape_at(text, i + 6))) {
          i += 11;
        } else if (is_high(unit) || is_low(unit)) {
          lone.push_back(i);
          i += 5;
        } else {
          ++i;  // the escaped character; a bad escape is the parser's to refuse
        }
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) {
        if (error) *error = "JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
        return false;
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

}  // namespace

std::optional<Json> read_json(std::string_view text, std::string* error, bool lone_surrogates) {
  // The parser takes a NUL for the end of the text and would ignore what follows it; in
  // JSON text a NUL can only be a fault.
  if (text.find('\0') != std::string_view::npos) {
    if (error) *error = "a NUL byte in JSON text";
    return std::nullopt;
  }
  std::vector<std::size_t> lone;
  if (!scan(text, lone, error)) return std::nullopt;
  std::string repaired;
  if (lone_surrogates && !lone.empty()) {
    repaired.assign(text);
    for (std::size_t at : lone) repaired.replace(at + 2, 4, "FFFD");  // same length
    text = repaired;
  }
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    if (error) *error = e.what();
    return std::nullopt;
  }
}

}  // namespace trellis
