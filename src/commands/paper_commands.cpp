/*
 * Serves paper trading to the front end: follow preferences, a replay of the account, its stored
 * snapshot and an asynchronous refresh. Each command works on the one module named by the caller.
 */
#include "commands/paper_commands.hpp"

#include "lib/dispatcher.hpp"
#include "services/paper/paper_account.hpp"
#include "services/paper/paper_refresh.hpp"
#include "services/paper/paper_service.hpp"

namespace corvane {

void register_paper_commands(CommandTable& t) {
  t.sync("paper_get_follows", {"module"},
         [](CommandContext&, std::string module) { return load_follow_set(module); });
  t.sync("paper_set_follow", {"module", "kind", "cacheKey", "enabled"},
         [](CommandContext&, std::string module, std::string kind, std::string cache_key, bool enabled) {
           upsert_follow_pref(module, kind, cache_key, enabled);
         });
  t.sync("paper_follow_all", {"module", "enabled"}, [](CommandContext&, std::string module, bool enabled) {
    // Follow-all is one preference of kind "timing" with "*" in place of a cache key, written
    // through the same upsert as a single follow.
    upsert_follow_pref(module, "timing", "*", enabled);
  });
  t.sync("paper_replay", {"module"},
         [](CommandContext&, std::string module) { return replay_account(module, 0, 0, {}); });
  t.sync("paper_snapshot", {"module"},
         [](CommandContext&, std::string module) -> std::optional<PaperAccount> {
           // Only the account is taken out of the snapshot; without a snapshot the result is an
           // empty optional.
           if (auto snapshot = load_account_snapshot(module)) return std::move(snapshot->account);
           return std::nullopt;
         });
  t.async("paper_refresh", {"module"},
          [](CommandContext&, std::string module) { return refresh_and_replay_account(module); });
}

}  // namespace corvane
