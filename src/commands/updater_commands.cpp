/*
 * Lets the front end check for an update, read the pending one and install it. The commands share
 * the UpdateSlot held in the app's state. A manual check looks there first and reports a waiting
 * update as "ready" without a new check; otherwise it answers "latest", or starts the update task
 * and answers "downloading".
 */
#include "commands/updater_commands.hpp"

#include "lib/dispatcher.hpp"
#include "updater/signature.hpp"
#include "updater/update_flow.hpp"
#include "updater/update_slot.hpp"

namespace corvane {

namespace {

// Throws a plain text error when the app holds no slot, so callers can use the reference without a
// test.
UpdateSlot& slot_of(AppHandle& app) {
  auto slot = app.state<UpdateSlot>();
  if (!slot) throw TextError("the updater is not available in this program");
  return *slot;
}

nlohmann::ordered_json status_with(std::string_view status, const PendingUpdateInfo& info) {
  return {{"status", status}, {"version", info.version}, {"notes", info.notes}};
}

}  // namespace

void register_updater_commands(CommandTable& t) {
  t.async("manual_check_update", {}, [](CommandContext& ctx) -> nlohmann::ordered_json {
    if (auto pending = read_pending_update(slot_of(ctx.app))) return status_with("ready", *pending);
    const UpdaterEnvironment& env = updater_environment(ctx.app);
    // Without a release key nothing could be verified, so nothing is asked; saying "latest" would
    // claim a check that never happened.
    if (env.effective_pubkey().empty()) throw TextError(std::string(kUpdatesNotConfigured));
    const auto update = UpdaterPlugin::build(env).check();
    if (!update) return {{"status", "latest"}};
    manual_update_task(ctx.app);
    // Missing release notes become an empty string, so the notes member is present in this answer
    // too.
    return status_with("downloading", PendingUpdateInfo{update->version, update->notes.value_or("")});
  });
  t.sync("get_pending_update", {}, [](CommandContext& ctx) -> nlohmann::ordered_json {
    auto pending = read_pending_update(slot_of(ctx.app));
    return pending ? pending->to_json() : nlohmann::ordered_json(nullptr);
  });
  t.sync("install_pending_update", {},
         [](CommandContext& ctx) { install_update(slot_of(ctx.app), updater_environment(ctx.app)); });
}

}  // namespace corvane
