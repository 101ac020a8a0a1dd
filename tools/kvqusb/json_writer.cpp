/*
 * Builds JSON text by appending members to one string in call order; the methods return the
 * object, so calls can be chained. Keys are not checked for duplicates.
 */
#include "json_writer.h"

#include <fmt/format.h>

#include <cmath>

namespace kvqtool {

std::string JsonQuote(std::string_view utf8) {
  std::string out = "\"";
  for (char c : utf8) {
    auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20) {
      out += fmt::format("\\u{:04x}", byte);
    } else {
      out += c;
    }
  }
  return out + "\"";
}

void JsonObject::Key(std::string_view key) {
  // An empty body marks the first member, which takes no comma.
  if (!body_.empty()) body_ += ",";
  body_ += JsonQuote(key) + ":";
}

JsonObject &JsonObject::String(std::string_view key, std::string_view utf8) {
  Key(key);
  body_ += JsonQuote(utf8);
  return *this;
}

JsonObject &JsonObject::Unsigned(std::string_view key, uint64_t value) {
  Key(key);
  body_ += fmt::format("{}", value);
  return *this;
}

JsonObject &JsonObject::Real(std::string_view key, double value) {
  Key(key);
  // JSON has no infinities or NaN.
  body_ += std::isfinite(value) ? fmt::format("{}", value) : "null";
  return *this;
}

JsonObject &JsonObject::Bool(std::string_view key, bool value) {
  Key(key);
  body_ += value ? "true" : "false";
  return *this;
}

JsonObject &JsonObject::Object(std::string_view key, const JsonObject &value) {
  Key(key);
  body_ += value.str();
  return *this;
}

}  // namespace kvqtool
