/*
 * Lists, restores and purges recycled items through the recycle service. Nothing enters the
 * recycle store through these commands: both move commands accept their arguments but end in the
 * UNSUPPORTED error, whatever the item type.
 */
#include "commands/recycle_commands.hpp"

#include "commands/blocking_task.hpp"
#include "services/notes/recycle_service.hpp"
#include "services/settings/settings.hpp"

namespace corvane {

namespace {

AppError unsupported_content_type(const std::string& item_type) {
  return app_error("UNSUPPORTED", "Content type '" + item_type + "' is no longer supported by recycle");
}

}  // namespace

void register_recycle_commands(CommandTable& t) {
  t.sync("list_recycle_items", {}, [](CommandContext&) { return sort_recycle_items(load_recycle_items()); });

  t.sync("permanent_delete", {"id"}, [](CommandContext&, std::string id) { delete_recycle_item(id); });

  t.sync("cleanup_expired", {}, [](CommandContext&) {
    // Loaded on each call, not at registration, so the cleanup uses the retention the settings
    // give at that moment.
    const uint32_t days = load_settings().recycle_days;
    return cleanup_expired_items(days);
  });

  t.sync("restore_item", {"id"}, [](CommandContext&, std::string id) { restore_recycle_item(id); });

  t.sync("move_to_recycle", {"itemType", "id"}, [](CommandContext&, std::string item_type, std::string) {
    throw unsupported_content_type(item_type);
  });

  t.async("batch_move_to_recycle", {"itemType", "ids"},
          [](CommandContext&, std::string item_type, std::vector<std::string> ids) {
            // The body only throws, so without the explicit uint32_t the result type would be
            // deduced as void. The AppError passes through on_blocking_pool with its UNSUPPORTED
            // code, even for an empty id list.
            return on_blocking_pool([item_type, ids = std::move(ids)]() -> uint32_t {
              throw unsupported_content_type(item_type);
            });
          });
}

}  // namespace corvane
