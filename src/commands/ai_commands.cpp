/*
 * Connects the front end to the AI service; a chat call emits each piece of the reply as an
 * "ai-chat-token" event while it runs, and resolves with what the service returns.
 */
#include "commands/ai_commands.hpp"

#include "services/notes/ai_service.hpp"

namespace corvane {

void register_ai_commands(CommandTable& t) {
  t.async("send_ai_message", {"content", "message", "model"},
          [](CommandContext& ctx, std::string content, std::string message, std::string model) {
            return send_ai_message(content, message, model, [&](const std::string& piece) {
              ctx.app.emit("ai-chat-token", nlohmann::ordered_json(piece));
            });
          });

  t.async("fetch_ai_models", {"model"},
          [](CommandContext&, std::string model) { return fetch_ai_models(model); });
}

}  // namespace corvane
