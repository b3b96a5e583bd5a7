/*
 * Looks up a front-end call by command name and runs the matching table entry, either before
 * returning or as a spawned task. A false result from invoke_handler means no entry matched and
 * nothing was answered, which dispatch turns into a rejection.
 */
#include "lib/dispatcher.hpp"

#include <memory>

#include "lib/command_registry.hpp"

namespace corvane {

MediaPortCell MEDIA_PORT;

bool MediaPortCell::set(uint16_t port) {
  bool expected = false;
  if (!claimed_.compare_exchange_strong(expected, true)) return false;
  port_ = port;
  // Set only after port_ is written: a reader that sees true through the acquire load in get()
  // also sees the port, and until then gets 0.
  ready_.store(true, std::memory_order_release);
  return true;
}

const CommandTable::Entry* CommandTable::find(std::string_view name) const {
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  for (auto& [name, _] : entries_) out.push_back(name);
  return out;
}

const CommandTable& command_table() {
  static const CommandTable table = [] {
    CommandTable t;
    t.sync("get_media_port", {}, [](CommandContext&) -> uint16_t { return MEDIA_PORT.get(); });
    register_all_commands(t);
    return t;
  }();
  return table;
}

bool invoke_handler(AppHandle& app, InvokeCall call) {
  return invoke_handler(app, std::move(call), command_table());
}

bool invoke_handler(AppHandle& app, InvokeCall call, const CommandTable& table) {
  const auto* entry = table.find(call.command);
  if (!entry) return false;
  if (entry->kind == CommandTable::Kind::Sync) {
    entry->run(app, call);
  } else {
    // The task can outlive this function, so it shares ownership of the call; app and the table
    // holding entry must outlive the task.
    auto shared = std::make_shared<InvokeCall>(std::move(call));
    rt::spawn([&app, entry, shared] { entry->run(app, *shared); });
  }
  return true;
}

bool is_sync_command(std::string_view name) {
  const auto* entry = command_table().find(name);
  return entry && entry->kind == CommandTable::Kind::Sync;
}

void dispatch(AppHandle& app, InvokeCall call) {
  // Both are copied first, because call has been moved from by the time they are needed.
  auto reject = call.reject;
  std::string name = call.command;
  if (!invoke_handler(app, std::move(call))) reject(nlohmann::ordered_json("Command " + name + " not found"));
}

}  // namespace corvane
