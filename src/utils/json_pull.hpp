#pragma once
// A fast pull reader over JSON text for readers that want a few members of many rows: it walks the
// text in place, hands out strings as views of their raw bytes (escapes resolved only on request),
// validates what it skips without building any value, and allocates nothing on the way.
//
// Two sets of reading rules:
//  - Dialect::Record: those of the record reader (json::from_str): nesting deeper than the depth
//    limit is refused, nothing but white space may follow the value, numbers as json::Number reads
//    them.
//  - Dialect::Document: those of nlohmann::json::parse: a UTF-8 byte order mark at the very start is
//    skipped, a NUL byte ends the text, nesting has no limit, and a number without fraction or
//    exponent is an integer when it fits 64 bits ("-0" is the integer 0).
// Either way a number whose value overflows a double makes the whole text malformed.
//
// Any fault throws json::Malformed; the caller drops the text.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::json {

enum class Dialect { Record, Document };

struct Malformed {};

// A string value as it stands between its quotes; `escaped` when it holds a backslash escape.
struct RawString {
  std::string_view raw;
  bool escaped = false;
};

// A number's text, already checked against the JSON grammar.
struct RawNumber {
  std::string_view text;
  bool integer = false;  // no fraction and no exponent
};

class PullReader {
 public:
  enum class Kind { Object, Array, String, Number, True, False, Null };

  PullReader(std::string_view text, Dialect dialect, int max_depth = 128);

  // The kind of the next value (white space skipped); Malformed when no value starts there.
  Kind peek();

  // Objects: begin_object consumes "{"; next_key reads the next key (false once "}" is consumed) and
  // the ":" after it. `first` starts true for each object and is kept by the caller. Keys with
  // escapes are resolved into a buffer of the reader, valid until the next key.
  void begin_object();
  bool next_key(bool& first, std::string_view& key);
  // Arrays likewise: true when another element follows.
  void begin_array();
  bool next_element(bool& first);

  RawString read_string();
  RawNumber read_number();
  // true, false or null, as peek() said.
  void read_literal();
  // One value of any kind, checked and passed over.
  void skip_value();
  // The value ended the text: only white space (and, in Document, a NUL byte and whatever follows it).
  void finish();

  // The position after the last value read, and the text.
  std::size_t position() const { return i_; }
  std::string_view text() const { return s_; }

  // The characters of a raw string with its escapes resolved (the raw string was read by a reader).
  static void unescape(std::string_view raw, std::string& out);
  // A number's value as a double under a dialect's rules; Malformed when it overflows.
  static double to_double(const RawNumber& n, Dialect dialect);
  // A number's value as the record reader reads it (its json::Number): an integer of 64 bits when it
  // is one, else a double; Malformed when it overflows.
  struct RecordNumber {
    enum Kind { U64, I64, F64 } kind = U64;
    uint64_t u = 0;
    int64_t i = 0;
    double f = 0;
  };
  static RecordNumber record_number(const RawNumber& n);

 private:
  int skip_ws();  // the next byte (not consumed), -1 at the end
  void enter();
  void leave() { --depth_; }
  void expect_colon();
  RawString scan_string();  // after the opening quote
  RawNumber scan_number();
  void check_number(const RawNumber& n) const;
  void literal(std::string_view rest);

  std::string_view s_;
  std::size_t i_ = 0;
  Dialect dialect_;
  int max_depth_;
  int depth_ = 0;
  std::string key_;
  std::vector<char> stack_;
};

}  // namespace corvane::json
