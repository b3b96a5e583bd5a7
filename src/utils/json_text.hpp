#pragma once
// Writing JSON text directly, in exactly the form the command channel gives a value (json::dump:
// compact, floats by format_double such as "1.0" and "0.00001", non-finite floats as null, strings
// escaped as it escapes them), for results too large to build as a value first.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "utils/json_pull.hpp"

namespace corvane::json {

// A result that is already JSON text; the command channel passes it on unchanged.
struct RawJsonText {
  std::string text;
};

class TextWriter {
 public:
  explicit TextWriter(std::string& out) : out_(out) {}

  void raw(std::string_view text) { out_.append(text); }
  void put(char c) { out_.push_back(c); }
  // "key": (no comma)
  void key(std::string_view name) {
    out_.push_back('"');
    out_.append(name);
    out_.append("\":");
  }
  void null() { out_.append("null"); }
  void string(std::string_view value);
  // A string as read by the pull reader: copied as it stands when it holds no escapes (such text
  // needs none when written), else resolved and escaped again.
  void string(const RawString& value);
  void number(double value);
  void integer(int64_t value);
  template <class T>
  void optional_number(const std::optional<T>& v) {
    if (!v)
      null();
    else if constexpr (std::is_floating_point_v<T>)
      number(*v);
    else
      integer(*v);
  }

 private:
  std::string& out_;
  std::string scratch_;
};

}  // namespace corvane::json
