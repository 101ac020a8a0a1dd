// A flat JSON object, enough for the tool's --json output.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kvqtool {

class JsonObject {
 public:
  JsonObject &String(std::string_view key, std::string_view utf8);
  JsonObject &Unsigned(std::string_view key, uint64_t value);
  JsonObject &Real(std::string_view key, double value);
  JsonObject &Bool(std::string_view key, bool value);
  JsonObject &Object(std::string_view key, const JsonObject &value);
  std::string str() const { return "{" + body_ + "}"; }

 private:
  void Key(std::string_view key);
  std::string body_;
};

// The text as a JSON string literal, quotes included.
std::string JsonQuote(std::string_view utf8);

}  // namespace kvqtool
