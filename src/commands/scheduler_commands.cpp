/*
 * Lists, saves and runs scheduled jobs. Listing and saving work with the clock that
 * scheduler_clock gives for the app, while a run by id receives the app itself and is
 * asynchronous.
 */
#include "commands/scheduler_commands.hpp"

#include <string>

#include "lib/dispatcher.hpp"
#include "services/scheduler/scheduler_service.hpp"

namespace corvane {

void register_scheduler_commands(CommandTable& t) {
  t.sync("scheduler_get_jobs", {}, [](CommandContext& ctx) { return list_jobs(scheduler_clock(ctx.app)); });
  t.sync("scheduler_save_job", {"id", "cron", "enabled"},
         [](CommandContext& ctx, std::string id, std::string cron, bool enabled) {
           return save_job(id, cron, enabled, scheduler_clock(ctx.app));
         });
  // Runs whether or not the job is switched on.
  t.async("scheduler_run_now", {"id"},
          [](CommandContext& ctx, std::string id) { return run_job(ctx.app, id); });
}

}  // namespace corvane
