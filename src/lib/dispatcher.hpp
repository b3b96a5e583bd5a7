#pragma once
// The command dispatcher: finds a front-end command by name, decodes its arguments by their camelCase
// keys, runs it inline (synchronous) or as a task on the shared async pool (asynchronous) and answers the
// call exactly once.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/app_handle.hpp"
#include "platform/shell.hpp"
#include "utils/error.hpp"
#include "utils/json.hpp"
#include "utils/json_text.hpp"
#include "utils/runtime.hpp"

namespace corvane {

// One call as the shell delivers it.
using InvokeCall = ShellCall;

// What a command body receives besides its arguments.
struct CommandContext {
  AppHandle& app;
};

// A failure to decode one argument; its text is the rejection value.
struct ArgError {
  std::string text;
};

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class F>
struct fn_traits : fn_traits<decltype(&F::operator())> {};
template <class C, class R, class... A>
struct fn_traits<R (C::*)(CommandContext&, A...) const> {
  using result = R;
  using args = std::tuple<std::decay_t<A>...>;
};
template <class C, class R, class... A>
struct fn_traits<R (C::*)(CommandContext&, A...)> {
  using result = R;
  using args = std::tuple<std::decay_t<A>...>;
};

template <class T>
T decode_arg(const InvokeCall& call, const std::string& key) {
  auto prefix = [&] { return "invalid args `" + key + "` for command `" + call.command + "`: "; };
  if (call.bytes_payload)
    throw ArgError{prefix() + "command " + call.command + " expected a value for key " + key +
                   " but the IPC call used a bytes payload"};
  const nlohmann::json* value = nullptr;
  if (call.args.is_object()) {
    auto it = call.args.find(key);
    if (it != call.args.end()) value = &*it;
  }
  if (!value) {
    if constexpr (is_optional<T>::value) {
      return std::nullopt;
    } else {
      throw ArgError{prefix() + "command " + call.command + " missing required key " + key};
    }
  }
  try {
    return json::from_value<T>(*value);
  } catch (const json::Error& e) {
    throw ArgError{prefix() + e.message()};
  }
}

template <class R>
nlohmann::ordered_json encode_result(R&& r) {
  if constexpr (std::is_same_v<std::remove_cvref_t<R>, nlohmann::ordered_json>) {
    return std::forward<R>(r);  // a large result is moved, not copied
  } else if constexpr (std::is_same_v<std::remove_cvref_t<R>, nlohmann::json>) {
    return nlohmann::ordered_json::parse(r.dump());
  } else {
    return json::to_value(r);
  }
}

}  // namespace detail

class CommandTable {
 public:
  enum class Kind { Sync, Async };
  using Runner = std::function<void(AppHandle&, const InvokeCall&)>;
  struct Entry {
    Kind kind;
    std::vector<std::string> keys;
    Runner run;  // decodes, runs the body and answers
  };

  // Registers `body(CommandContext&, args...)`; `keys` name the arguments in decoding order.
  template <class F>
  void add(std::string name, Kind kind, std::vector<std::string> keys, F body) {
    using Traits = detail::fn_traits<F>;
    using Args = typename Traits::args;
    using R = typename Traits::result;
    if (keys.size() != std::tuple_size_v<Args>) throw std::logic_error("argument keys do not match: " + name);
    Runner run = [keys, body = std::move(body)](AppHandle& app, const InvokeCall& call) {
      Args args;
      try {
        decode_all(call, keys, args, std::make_index_sequence<std::tuple_size_v<Args>>{});
      } catch (const ArgError& e) {
        call.reject(nlohmann::ordered_json(e.text));
        return;
      }
      CommandContext ctx{app};
      try {
        if constexpr (std::is_void_v<R>) {
          std::apply([&](auto&... a) { body(ctx, std::move(a)...); }, args);
          call.resolve(nullptr);
        } else if constexpr (std::is_same_v<R, json::RawJsonText>) {
          R result = std::apply([&](auto&... a) { return body(ctx, std::move(a)...); }, args);
          if (call.resolve_text)
            call.resolve_text(std::move(result.text));
          else
            call.resolve(nlohmann::ordered_json::parse(result.text));
        } else {
          R result = std::apply([&](auto&... a) { return body(ctx, std::move(a)...); }, args);
          call.resolve(detail::encode_result(std::move(result)));
        }
      } catch (const AppError& e) {
        call.reject(app_error_to_value(e));
      } catch (const TextError& e) {
        call.reject(nlohmann::ordered_json(e.text));
      } catch (const std::exception& e) {
        call.reject(app_error_to_value(AppError("INTERNAL_ERROR", e.what())));
      }
    };
    entries_[name] = Entry{kind, std::move(keys), std::move(run)};
  }

  template <class F>
  void sync(std::string name, std::vector<std::string> keys, F body) {
    add(std::move(name), Kind::Sync, std::move(keys), std::move(body));
  }
  template <class F>
  void async(std::string name, std::vector<std::string> keys, F body) {
    add(std::move(name), Kind::Async, std::move(keys), std::move(body));
  }

  const Entry* find(std::string_view name) const;
  std::vector<std::string> names() const;

 private:
  template <class Args, std::size_t... I>
  static void decode_all(const InvokeCall& call, const std::vector<std::string>& keys, Args& args,
                         std::index_sequence<I...>) {
    // Left to right, stopping at the first argument that fails.
    ((std::get<I>(args) = detail::decode_arg<std::tuple_element_t<I, Args>>(call, keys[I])), ...);
  }

  std::map<std::string, Entry, std::less<>> entries_;
};

// The process-wide table with every command registered.
const CommandTable& command_table();

// Takes one call; returns false (leaving the call unanswered) when no command has that name.
bool invoke_handler(AppHandle& app, InvokeCall call);
bool invoke_handler(AppHandle& app, InvokeCall call, const CommandTable& table);

// Whether the table holds `name` as a synchronous command (the shell runs those on its serial worker).
bool is_sync_command(std::string_view name);

// invoke_handler plus the shell's own answer to an unknown name: "Command {name} not found".
void dispatch(AppHandle& app, InvokeCall call);

// The media server's port, set once by the start-up thread; 0 while unset.
class MediaPortCell {
 public:
  bool set(uint16_t port);
  uint16_t get() const { return ready_.load(std::memory_order_acquire) ? port_ : 0; }

 private:
  std::atomic<bool> claimed_{false};
  std::atomic<bool> ready_{false};
  uint16_t port_ = 0;
};
extern MediaPortCell MEDIA_PORT;

}  // namespace corvane
