#pragma once
// Strict JSON records on nlohmann-json.
//
// A record is declared once, with its fields in order:
//
//   template <> struct json::Record<ApiConfig> {
//     static constexpr std::string_view name = "ApiConfig";
//     static const auto& fields() {
//       static const auto f = std::make_tuple(json::field("api_key", &ApiConfig::api_key, json::defaulted),
//                                             json::field("model_name", &ApiConfig::model_name));
//       return f;
//     }
//   };
//
// Reading (from text or from a parsed value) accepts the object form and the array form (values in field
// order), refuses duplicate keys, skips unknown keys, checks exact integer ranges and kinds, and fails
// with the reader texts users see ("missing field `x` at line 1 column 2", "invalid type: null, expected a
// string", …). Writing gives the declared field order, compact or pretty (two spaces), with floats in
// shortest round-trip form keeping ".0".

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane::json {

using Value = nlohmann::ordered_json;

// A reading failure; message() is the full text, with " at line L column C" when it came from text.
class Error : public std::exception {
 public:
  explicit Error(std::string message, std::size_t line = 0, std::size_t column = 0);
  const std::string& message() const { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }
  std::size_t line() const { return line_; }
  std::size_t column() const { return column_; }
  // Where a record reading failed: the keys of the members and the positions in arrays leading to the
  // value at fault, keys joined by "." and positions written "[i]" ("params.items[0].name"); empty when
  // the fault lies in the value read itself (a missing or repeated member, malformed text).
  const std::string& path() const { return path_; }
  // Put in front of the path as the failure leaves a member or an array element.
  void prepend_key(std::string_view key);
  void prepend_index(std::size_t index);

 private:
  std::string message_;
  std::string path_;
  std::size_t line_;
  std::size_t column_;
};

// A number as the reader saw it.
struct Number {
  enum Kind { U64, I64, F64 } kind = U64;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;
};

// Describes an unexpected value for "invalid type"/"invalid value" texts: "integer `5`", "floating point
// `1.5`", "string \"x\"", "boolean `true`", "null", "sequence", "map".
std::string describe_number(const Number& n);
std::string describe_string(std::string_view s);
// Rust-style display of a double without exponent ("1000", "0.0001").
std::string display_float(double v);

// The pull interface every decoder reads through: text (with positions) or a parsed value.
class Source {
 public:
  enum class Form { Object, Array };
  virtual ~Source() = default;

  virtual std::string read_string(std::string_view expected) = 0;
  virtual bool read_bool(std::string_view expected) = 0;
  virtual Number read_number(std::string_view expected) = 0;
  // True (and consumed) when the next value is null.
  virtual bool read_null() = 0;
  virtual Value read_any() = 0;
  virtual void skip_value() = 0;

  // Compound values. begin_* fail with "invalid type" when the next value has another form.
  virtual Form begin_struct(std::string_view expected) = 0;
  virtual void begin_seq(std::string_view expected) = 0;
  virtual void begin_map(std::string_view expected) = 0;
  // Object members: next_key reads a key (false at the end), then exactly one value is read or skipped.
  virtual bool next_key(std::string& key) = 0;
  // Array elements: true when another element follows.
  virtual bool next_element() = 0;
  virtual void end_object() = 0;
  virtual void end_array() = 0;

  // Fails at the current position.
  [[noreturn]] virtual void fail(const std::string& message) = 0;
  // Fails after closing the compound value being read, as a record's own errors do.
  [[noreturn]] virtual void fail_after_end(const std::string& message, Form form) = 0;
};

// Limits of the text reader.
struct ReadLimits {
  // Arrays and objects nested deeper than this (the outermost counting 1) are refused with "recursion
  // limit exceeded".
  int max_depth = 128;
};

// Runs `read`, adding the member key (a text) or the element position (a number) to the path of a
// failure that leaves it.
template <class Segment, class F>
void read_at(const Segment& segment, F&& read) {
  try {
    read();
  } catch (Error& e) {
    if constexpr (std::is_convertible_v<const Segment&, std::string_view>)
      e.prepend_key(segment);
    else
      e.prepend_index(segment);
    throw;
  }
}

// ---- codecs ----------------------------------------------------------------------------------------

template <class T, class Enable = void>
struct Codec;

template <class T>
struct Record;  // specialised per record type

template <class T>
struct Enum;  // specialised per string enum: static const auto& values() -> pairs of {T, "text"}

template <class T, class = void>
struct is_record : std::false_type {};
template <class T>
struct is_record<T, std::void_t<decltype(Record<T>::fields())>> : std::true_type {};

template <class T, class = void>
struct is_enum_record : std::false_type {};
template <class T>
struct is_enum_record<T, std::void_t<decltype(Enum<T>::values())>> : std::true_type {};

template <class T>
void read_into(Source& s, T& out) {
  Codec<T>::read(s, out);
}
template <class T>
Value write_value(const T& v) {
  return Codec<T>::write(v);
}

template <>
struct Codec<bool> {
  static void read(Source& s, bool& out) { out = s.read_bool("a boolean"); }
  static Value write(bool v) { return Value(v); }
};

template <class T>
constexpr std::string_view int_name() {
  if constexpr (std::is_same_v<T, uint8_t>)
    return "u8";
  else if constexpr (std::is_same_v<T, uint16_t>)
    return "u16";
  else if constexpr (std::is_same_v<T, uint32_t>)
    return "u32";
  else if constexpr (std::is_same_v<T, uint64_t> || std::is_same_v<T, unsigned long long> ||
                     std::is_same_v<T, unsigned long>)
    return "u64";
  else if constexpr (std::is_same_v<T, int8_t>)
    return "i8";
  else if constexpr (std::is_same_v<T, int16_t>)
    return "i16";
  else if constexpr (std::is_same_v<T, int32_t>)
    return "i32";
  else
    return "i64";
}

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static void read(Source& s, T& out) {
    constexpr std::string_view name = int_name<T>();
    Number n = s.read_number(name);
    if (n.kind == Number::F64)
      s.fail("invalid type: " + describe_number(n) + ", expected " + std::string(name));
    if (n.kind == Number::U64) {
      if (n.u > static_cast<uint64_t>(std::numeric_limits<T>::max()))
        s.fail("invalid value: " + describe_number(n) + ", expected " + std::string(name));
      out = static_cast<T>(n.u);
    } else {
      if constexpr (std::is_unsigned_v<T>) {
        s.fail("invalid value: " + describe_number(n) + ", expected " + std::string(name));
      } else {
        if (n.i < static_cast<int64_t>(std::numeric_limits<T>::min()))
          s.fail("invalid value: " + describe_number(n) + ", expected " + std::string(name));
        out = static_cast<T>(n.i);
      }
    }
  }
  static Value write(T v) {
    if constexpr (std::is_unsigned_v<T>)
      return Value(static_cast<uint64_t>(v));
    else
      return Value(static_cast<int64_t>(v));
  }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static void read(Source& s, T& out) {
    Number n = s.read_number(std::is_same_v<T, float> ? "f32" : "f64");
    out = n.kind == Number::U64   ? static_cast<T>(n.u)
          : n.kind == Number::I64 ? static_cast<T>(n.i)
                                  : static_cast<T>(n.f);
  }
  static Value write(T v) { return Value(static_cast<double>(v)); }
};

template <>
struct Codec<std::string> {
  static void read(Source& s, std::string& out) { out = s.read_string("a string"); }
  static Value write(const std::string& v) { return Value(v); }
};

template <class T>
struct Codec<std::optional<T>> {
  static void read(Source& s, std::optional<T>& out) {
    if (s.read_null()) {
      out.reset();
      return;
    }
    T v{};
    read_into(s, v);
    out = std::move(v);
  }
  static Value write(const std::optional<T>& v) { return v ? write_value(*v) : Value(nullptr); }
};

template <class T, class A>
struct Codec<std::vector<T, A>> {
  static void read(Source& s, std::vector<T, A>& out) {
    out.clear();
    s.begin_seq("a sequence");
    for (std::size_t i = 0; s.next_element(); ++i) {
      T v{};
      read_at(i, [&] { read_into(s, v); });
      out.push_back(std::move(v));
    }
    s.end_array();
  }
  static Value write(const std::vector<T, A>& v) {
    Value a = Value::array();
    for (const auto& e : v) a.push_back(write_value(e));
    return a;
  }
};

template <class T, class C, class A>
struct Codec<std::map<std::string, T, C, A>> {
  static void read(Source& s, std::map<std::string, T, C, A>& out) {
    out.clear();
    s.begin_map("a map");
    std::string key;
    while (s.next_key(key)) {
      T v{};
      read_at(key, [&] { read_into(s, v); });
      out.insert_or_assign(key, std::move(v));
    }
    s.end_object();
  }
  static Value write(const std::map<std::string, T, C, A>& v) {
    Value o = Value::object();
    for (const auto& [k, e] : v) o[k] = write_value(e);
    return o;
  }
};

// Any JSON value, kept as it is.
template <>
struct Codec<Value> {
  static void read(Source& s, Value& out) { out = s.read_any(); }
  static Value write(const Value& v) { return v; }
};
template <>
struct Codec<nlohmann::json> {
  static void read(Source& s, nlohmann::json& out) { out = nlohmann::json::parse(s.read_any().dump()); }
  static Value write(const nlohmann::json& v) { return Value::parse(v.dump()); }
};

std::string unknown_variant_text(std::string_view got, const std::vector<std::string_view>& names);

template <class T>
struct Codec<T, std::enable_if_t<is_enum_record<T>::value>> {
  static void read(Source& s, T& out) {
    std::string text = s.read_string("variant identifier");
    std::vector<std::string_view> names;
    for (const auto& [v, name] : Enum<T>::values()) {
      if (name == text) {
        out = v;
        return;
      }
      names.push_back(name);
    }
    s.fail(unknown_variant_text(text, names));
  }
  static Value write(const T& v) {
    for (const auto& [e, name] : Enum<T>::values())
      if (e == v) return Value(std::string(name));
    return Value(nullptr);
  }
};

// ---- record fields ---------------------------------------------------------------------------------

struct Required {};
struct Defaulted {};  // absent -> the member type's default value
inline constexpr Defaulted defaulted{};
// An optional member declared without a default: none when its key is absent from an object, but
// still required by position in the array form.
struct NoneWhenAbsent {};
struct OmitNone {};  // an optional member that is none is left out when writing
inline constexpr OmitNone omit_none{};

template <class R, class M, class D>
struct Field {
  std::string_view key;
  M R::*member;
  D dflt;  // Required, Defaulted, or a callable returning M
  bool omit_if_none = false;

  bool has_default() const { return !std::is_same_v<D, Required>; }
  bool has_position_default() const { return has_default() && !std::is_same_v<D, NoneWhenAbsent>; }
  M default_value() const {
    if constexpr (std::is_same_v<D, Defaulted> || std::is_same_v<D, Required> ||
                  std::is_same_v<D, NoneWhenAbsent>)
      return M{};
    else
      return dflt();
  }
};

template <class T>
struct is_optional_member : std::false_type {};
template <class T>
struct is_optional_member<std::optional<T>> : std::true_type {};

// A field; optional members are absent -> none (in the object form).
template <class R, class M>
auto field(std::string_view key, M R::*m) {
  if constexpr (is_optional_member<M>::value)
    return Field<R, M, NoneWhenAbsent>{key, m, NoneWhenAbsent{}};
  else
    return Field<R, M, Required>{key, m, Required{}};
}
template <class R, class M>
auto field(std::string_view key, M R::*m, Defaulted) {
  return Field<R, M, Defaulted>{key, m, Defaulted{}};
}
template <class R, class M>
auto field(std::string_view key, M R::*m, OmitNone) {
  return Field<R, M, Defaulted>{key, m, Defaulted{}, true};
}
template <class R, class M, class F, class = std::enable_if_t<std::is_invocable_r_v<M, F>>>
auto field(std::string_view key, M R::*m, F make_default) {
  return Field<R, M, F>{key, m, std::move(make_default)};
}

template <class T>
struct Codec<T, std::enable_if_t<is_record<T>::value>> {
  static constexpr std::size_t N = std::tuple_size_v<std::decay_t<decltype(Record<T>::fields())>>;

  static std::string expected() { return "struct " + std::string(Record<T>::name); }

  static void read(Source& s, T& out) {
    const auto& fs = Record<T>::fields();
    Source::Form form = s.begin_struct(expected());
    if (form == Source::Form::Object) {
      std::array<bool, N> seen{};
      std::string key;
      while (s.next_key(key)) {
        bool matched = false;
        std::size_t index = 0;
        std::apply(
            [&](const auto&... f) {
              (
                  [&] {
                    if (!matched && f.key == key) {
                      matched = true;
                      if (seen[index])
                        s.fail_after_end("duplicate field `" + key + "`", Source::Form::Object);
                      seen[index] = true;
                      read_at(f.key, [&] { read_into(s, out.*(f.member)); });
                    }
                    ++index;
                  }(),
                  ...);
            },
            fs);
        if (!matched) s.skip_value();
      }
      std::size_t index = 0;
      std::apply(
          [&](const auto&... f) {
            (
                [&] {
                  if (!seen[index]) {
                    if (!f.has_default())
                      s.fail_after_end("missing field `" + std::string(f.key) + "`", Source::Form::Object);
                    out.*(f.member) = f.default_value();
                  }
                  ++index;
                }(),
                ...);
          },
          fs);
      s.end_object();
    } else {
      std::size_t index = 0;
      std::apply(
          [&](const auto&... f) {
            (
                [&] {
                  if (s.next_element()) {
                    read_at(index, [&] { read_into(s, out.*(f.member)); });
                  } else {
                    if (!f.has_position_default())
                      s.fail_after_end("invalid length " + std::to_string(index) + ", expected " +
                                           expected() + " with " + std::to_string(N) +
                                           (N == 1 ? " element" : " elements"),
                                       Source::Form::Array);
                    out.*(f.member) = f.default_value();
                  }
                  ++index;
                }(),
                ...);
          },
          fs);
      s.end_array();
    }
  }

  static Value write(const T& v) {
    Value o = Value::object();
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                const auto& m = v.*(f.member);
                if constexpr (is_optional_member<std::decay_t<decltype(m)>>::value) {
                  if (f.omit_if_none && !m) return;
                }
                o[std::string(f.key)] = write_value(m);
              }(),
              ...);
        },
        fs_ref());
    return o;
  }

 private:
  static const auto& fs_ref() { return Record<T>::fields(); }
};

// ---- entry points ----------------------------------------------------------------------------------

std::unique_ptr<Source> text_source(std::string_view text, ReadLimits limits = {});
std::unique_ptr<Source> value_source(const Value& v);
std::unique_ptr<Source> value_source(const nlohmann::json& v);
// After the value: only whitespace may follow ("trailing characters").
void finish_text(Source& s);

// Reads a T from JSON text, strictly.
template <class T>
T from_str(std::string_view text, ReadLimits limits = {}) {
  auto s = text_source(text, limits);
  T out{};
  read_into(*s, out);
  finish_text(*s);
  return out;
}

// Reads a T from a parsed value (keys of a plain nlohmann::json come in ascending byte order).
template <class T>
T from_value(const nlohmann::json& v) {
  auto s = value_source(v);
  T out{};
  read_into(*s, out);
  return out;
}
template <class T>
T from_value(const Value& v) {
  auto s = value_source(v);
  T out{};
  read_into(*s, out);
  return out;
}

template <class T>
Value to_value(const T& v) {
  return write_value(v);
}

// Parses any JSON text strictly (same messages as from_str); object keys keep their order.
Value parse(std::string_view text, ReadLimits limits = {});
// The same, with the members of every object in ascending byte order of their keys (a repeated key
// keeps its last value).
nlohmann::json parse_sorted(std::string_view text);

// Compact text ("{\"a\":1}") or pretty text with two spaces of indent and no final newline; invalid
// UTF-8 in texts is written as U+FFFD.
std::string dump(const Value& v, bool pretty = false);
void dump_to(std::string& out, const Value& v, bool pretty = false);
// The same writer for a value whose objects are sorted (nlohmann::json): members in ascending order.
std::string dump(const nlohmann::json& v, bool pretty = false);
void dump_to(std::string& out, const nlohmann::json& v, bool pretty = false);
// Shortest round-trip form of a double as written in JSON ("1.0", "0.1", "1e20", "1.5e-7").
std::string format_double(double v);
// The same, appended to `out`.
void format_double_to(std::string& out, double v);

template <class T>
std::string to_string(const T& v) {
  return dump(to_value(v), false);
}
template <class T>
std::string to_string_pretty(const T& v) {
  return dump(to_value(v), true);
}

}  // namespace corvane::json
