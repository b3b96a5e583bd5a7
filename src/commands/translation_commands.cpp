/*
 * Reports the translation status, clears cached translations, for which the language may be left
 * out, and lists the models of a given type; only the model listing is asynchronous.
 */
#include "commands/translation_commands.hpp"

#include "services/notes/ai_service.hpp"
#include "services/notes/translation_service.hpp"

namespace corvane {

void register_translation_commands(CommandTable& t) {
  t.sync("get_translation_status", {}, [](CommandContext&) { return get_translation_status(); });

  t.sync("clear_translation_cache", {"language"},
         [](CommandContext&, std::optional<std::string> language) { return clear_translations(language); });

  t.async("fetch_translation_models", {"modelType"},
          [](CommandContext&, std::string model_type) { return fetch_translation_models(model_type); });
}

}  // namespace corvane
