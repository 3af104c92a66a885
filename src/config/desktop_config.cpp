/*
 * Turns the desktop settings record into JSON and back. Reading is table-driven: each record has a
 * table of keys and reader functions, and read_struct walks an object or an array against it,
 * stopping at the first failure. The nested window record goes through the same routine with its
 * own table. Writing has two routes, a hand-built compact text and a Json object. Key names are
 * repeated in the tables, the text writer and the object builder, so a new member has to be added
 * in all three.
 */
#include "config/desktop_config.h"

#include <array>
#include <charconv>
#include <limits>
#include <string_view>

namespace zephyn {

using trellis::Json;

namespace {

// A null target is allowed: the reason is dropped and the caller still reports failure through its
// return value.
void set_error(std::string* error, std::string text) {
  if (error) *error = std::move(text);
}

// Shortest text that reads back to the same double, written without an exponent and
// always with a fractional part: 1.0, 1000.0, 0.0001, 18446744073709552000.0.
std::string float_text(double value) {
  // The shortest scientific form of a double takes at most 24 characters, so the buffer cannot run
  // out and the result code is not checked.
  char buf[64];
  // Scientific form is asked for because it keeps digits and exponent apart; with no precision
  // given, to_chars picks the fewest digits that read back exactly.
  auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(result.ptr - buf));
  std::string sign;
  if (!sci.empty() && sci.front() == '-') {
    sign = "-";
    sci.remove_prefix(1);
  }
  std::size_t e = sci.find('e');
  if (e == std::string_view::npos) return std::string(buf, result.ptr);  // inf or nan
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exponent = 0;
  std::string_view exp_text = sci.substr(e + 1);
  // to_chars writes 1e+19, but from_chars accepts no leading plus and would leave the exponent at
  // 0.
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  // digits d1 d2 d3 ... stand for d1.d2d3... x 10^exponent
  long point = static_cast<long>(exponent) + 1;
  std::string out;
  if (point <= 0) {
    // 0.0001 arrives as 1e-04: digits "1", point -3, so three zeros go between "0." and the digit.
    out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    // 1000.0 arrives as 1e+03: digits "1", point 4, so three zeros are added and then ".0". Zero
    // itself has point 1 and comes out as 0.0.
    out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
  } else {
    // 12.5 arrives as 1.25e+01: digits "125", point 2, which splits them into "12" and "5".
    out = digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  return sign + out;
}

// The platform's short description of a value, with floats always in plain decimal
// (1000.0 rather than 1e3), so any float reads like the number it is.
std::string describe(const Json& value) {
  if (value.is_number_float()) return "floating point `" + float_text(value.get<double>()) + "`";
  return trellis::describe_value(value);
}

// The result is false in every case, so a reader can report the error and fail in one return
// statement.
bool type_error(const Json& value, std::string_view expected, std::string* error) {
  set_error(error, "invalid type: " + describe(value) + ", expected " + std::string(expected));
  return false;
}

bool read_bool(const Json& value, bool& out, std::string* error) {
  if (!value.is_boolean()) return type_error(value, "a boolean", error);
  out = value.get<bool>();
  return true;
}

bool read_string(const Json& value, std::string& out, std::string* error) {
  if (!value.is_string()) return type_error(value, "a string", error);
  out = value.get<std::string>();
  return true;
}

template <class Int>
bool read_integer(const Json& value, Int& out, std::string_view expected, std::string* error) {
  constexpr auto lo = static_cast<std::int64_t>(std::numeric_limits<Int>::min());
  constexpr auto hi = static_cast<std::uint64_t>(std::numeric_limits<Int>::max());
  bool in_range = false;
  if (value.is_number_unsigned()) {
    in_range = value.get<std::uint64_t>() <= hi;
  } else if (value.is_number_integer()) {
    auto n = value.get<std::int64_t>();
    // Negative numbers are only held against lo; the others are cast to unsigned first so that
    // they compare correctly with hi. For a u32, -1 fails because lo is 0.
    in_range = n >= lo && (n < 0 || static_cast<std::uint64_t>(n) <= hi);
  } else {
    return type_error(value, expected, error);
  }
  if (!in_range) {
    set_error(error, "invalid value: " + describe(value) + ", expected " + std::string(expected));
    return false;
  }
  // The range check above guarantees that neither cast changes the number.
  out = value.is_number_unsigned() ? static_cast<Int>(value.get<std::uint64_t>())
                                   : static_cast<Int>(value.get<std::int64_t>());
  return true;
}

// One row of a record's table. The reader is a plain function pointer, so the lambdas in the
// tables must not capture anything.
template <class T>
struct Field {
  std::string_view key;
  bool (*read)(const Json&, T&, std::string*);
};

// One scheme for both records: an object with every key (unknown keys skipped, members
// read in the object's key order), or an array in declaration order.
template <class T, std::size_t N>
std::optional<T> read_struct(const Json& value, const std::array<Field<T>, N>& fields, std::string_view name,
                             std::string* error) {
  // Filled step by step and returned only on success, so a caller never sees a half-read record.
  T out{};
  if (value.is_object()) {
    std::array<bool, N> seen{};
    for (const auto& [key, member] : value.items()) {
      for (std::size_t i = 0; i < N; ++i) {
        if (fields[i].key != key) continue;
        // A member of the wrong type ends the read here, before missing keys are looked for, so
        // its error is the one reported when both problems exist.
        if (!fields[i].read(member, out, error)) return std::nullopt;
        seen[i] = true;
        break;
      }
    }
    // Missing keys are searched in table order: a window record holding just "y" is reported as
    // missing `x`, whatever else it lacks.
    for (std::size_t i = 0; i < N; ++i) {
      if (!seen[i]) {
        set_error(error, "missing field `" + std::string(fields[i].key) + "`");
        return std::nullopt;
      }
    }
    return out;
  }
  if (value.is_array()) {
    for (std::size_t i = 0; i < N; ++i) {
      // The length is checked element by element, so a bad early element is reported before a
      // short array. [1, 2] read as a window record passes x and y, then fails with "invalid
      // length 2".
      if (i >= value.size()) {
        set_error(error, "invalid length " + std::to_string(i) + ", expected " + std::string(name) + " with " +
                             std::to_string(N) + " elements");
        return std::nullopt;
      }
      if (!fields[i].read(value[i], out, error)) return std::nullopt;
    }
    // Unlike unknown keys in an object, surplus array elements are an error, found after the first
    // N have been read.
    if (value.size() > N) {
      set_error(error, "invalid length " + std::to_string(value.size()) + ", expected fewer elements in array");
      return std::nullopt;
    }
    return out;
  }
  type_error(value, name, error);
  return std::nullopt;
}

// Row order is the index order of the array form. The declared size must equal the number of rows,
// since a row left out would have an empty key and a null reader.
const std::array<Field<WindowState>, 5> kWindowStateFields{{
    {"x", [](const Json& v, WindowState& s, std::string* e) { return read_integer(v, s.x, "i32", e); }},
    {"y", [](const Json& v, WindowState& s, std::string* e) { return read_integer(v, s.y, "i32", e); }},
    {"width", [](const Json& v, WindowState& s, std::string* e) { return read_integer(v, s.width, "u32", e); }},
    {"height", [](const Json& v, WindowState& s, std::string* e) { return read_integer(v, s.height, "u32", e); }},
    {"isMaximised", [](const Json& v, WindowState& s, std::string* e) { return read_bool(v, s.isMaximised, e); }},
}};

// All of these keys are required, so adding a row makes records stored without that key fail to
// read as a whole.
const std::array<Field<DesktopConfig>, 9> kDesktopConfigFields{{
    {"firstLaunch", [](const Json& v, DesktopConfig& c, std::string* e) { return read_bool(v, c.firstLaunch, e); }},
    {"customFrame", [](const Json& v, DesktopConfig& c, std::string* e) { return read_bool(v, c.customFrame, e); }},
    {"minimiseToTray",
     [](const Json& v, DesktopConfig& c, std::string* e) { return read_bool(v, c.minimiseToTray, e); }},
    {"startMinimisedToTray",
     [](const Json& v, DesktopConfig& c, std::string* e) { return read_bool(v, c.startMinimisedToTray, e); }},
    {"spellchecker", [](const Json& v, DesktopConfig& c, std::string* e) { return read_bool(v, c.spellchecker, e); }},
    {"hardwareAcceleration",
     [](const Json& v, DesktopConfig& c, std::string* e) { return read_bool(v, c.hardwareAcceleration, e); }},
    {"gamingMode", [](const Json& v, DesktopConfig& c, std::string* e) { return read_bool(v, c.gamingMode, e); }},
    {"lastLaunchedDesktopVersion",
     [](const Json& v, DesktopConfig& c, std::string* e) { return read_string(v, c.lastLaunchedDesktopVersion, e); }},
    {"windowState",
     [](const Json& v, DesktopConfig& c, std::string* e) {
       // The nested record may be an object or an array whichever form the outer one has. Its
       // error text is passed up unchanged, without the windowState key.
       auto state = window_state_from_json(v, e);
       if (!state) return false;
       c.windowState = *state;
       return true;
     }},
}};

// Bytes are taken as unsigned so that those from 0x80 up are not mistaken for control characters.
// They are copied as they are, which keeps UTF-8 text intact.
void append_json_string(const std::string& text, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// The key is not escaped, so it must be free of quotes, backslashes and control characters.
void append_member(std::string_view key, std::string& out) {
  out += '"';
  out += key;
  out += "\":";
}

// Writes a comma after the value, so another member has to follow it.
void append_bool(std::string_view key, bool value, std::string& out) {
  append_member(key, out);
  out += value ? "true" : "false";
  out += ',';
}

}  // namespace

std::optional<WindowState> window_state_from_json(const Json& value, std::string* error) {
  return read_struct(value, kWindowStateFields, "struct WindowState", error);
}

std::optional<DesktopConfig> desktop_config_from_json(const Json& value, std::string* error) {
  return read_struct(value, kDesktopConfigFields, "struct DesktopConfig", error);
}

void serialize_desktop_config(const DesktopConfig& config, std::string& out) {
  out += '{';
  append_bool("firstLaunch", config.firstLaunch, out);
  append_bool("customFrame", config.customFrame, out);
  append_bool("minimiseToTray", config.minimiseToTray, out);
  append_bool("startMinimisedToTray", config.startMinimisedToTray, out);
  append_bool("spellchecker", config.spellchecker, out);
  append_bool("hardwareAcceleration", config.hardwareAcceleration, out);
  append_bool("gamingMode", config.gamingMode, out);
  append_member("lastLaunchedDesktopVersion", out);
  append_json_string(config.lastLaunchedDesktopVersion, out);
  out += ',';
  const WindowState& w = config.windowState;
  // windowState has to stay last: every member before it ends with a comma, and this one does not.
  append_member("windowState", out);
  out += '{';
  append_member("x", out);
  out += std::to_string(w.x);
  out += ',';
  append_member("y", out);
  out += std::to_string(w.y);
  out += ',';
  append_member("width", out);
  out += std::to_string(w.width);
  out += ',';
  append_member("height", out);
  out += std::to_string(w.height);
  out += ',';
  append_member("isMaximised", out);
  out += w.isMaximised ? "true" : "false";
  // Closes the window record and then the settings record.
  out += "}}";
}

std::string desktop_config_text(const DesktopConfig& config) {
  std::string out;
  serialize_desktop_config(config, out);
  return out;
}

Json window_state_to_json(const WindowState& state) {
  Json out = Json::object();
  out["x"] = state.x;
  out["y"] = state.y;
  out["width"] = state.width;
  out["height"] = state.height;
  out["isMaximised"] = state.isMaximised;
  return out;
}

// Holds every key the reader requires, so desktop_config_from_json can read the result back.
Json desktop_config_to_json(const DesktopConfig& config) {
  Json out = Json::object();
  out["firstLaunch"] = config.firstLaunch;
  out["customFrame"] = config.customFrame;
  out["minimiseToTray"] = config.minimiseToTray;
  out["startMinimisedToTray"] = config.startMinimisedToTray;
  out["spellchecker"] = config.spellchecker;
  out["hardwareAcceleration"] = config.hardwareAcceleration;
  out["gamingMode"] = config.gamingMode;
  out["lastLaunchedDesktopVersion"] = config.lastLaunchedDesktopVersion;
  out["windowState"] = window_state_to_json(config.windowState);
  return out;
}

}  // namespace zephyn
