#pragma once

namespace corvane {

class CommandTable;

// scheduler_get_jobs, scheduler_save_job (synchronous), scheduler_run_now (asynchronous).
void register_scheduler_commands(CommandTable& t);

}  // namespace corvane
