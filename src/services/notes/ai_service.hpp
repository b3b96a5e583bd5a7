#pragma once
// The AI assistant of the note workspace: streamed chat completions of the DeepSeek and GLM chat
// services, and their model lists for the assistant and for translations.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/settings/settings.hpp"
#include "utils/json.hpp"

namespace corvane {

struct AiProvider {
  std::string_view name;           // "DeepSeek", "GLM"
  std::string_view base_path;      // after the origin: "/v1", "/api/paas/v4"
  std::string_view default_model;  // when `model_name` is empty
  ApiConfig Settings::*config;
};

const AiProvider& deepseek_provider();
const AiProvider& glm_provider();
// Exactly "deepseek" chooses DeepSeek; every other text GLM.
const AiProvider& chat_provider(std::string_view model);
// The provider's origin followed by its base path.
std::string provider_base_url(const AiProvider& provider);
// Points the providers at other origins ("http://127.0.0.1:port"), for tests and benchmarks;
// `reset_ai_provider_origins` brings back the services' own.
void set_ai_provider_origins(std::string deepseek_origin, std::string glm_origin);
void reset_ai_provider_origins();

// The fixed start of the system message; the article follows it directly.
extern const std::string_view CHAT_SYSTEM_PROMPT;

// The compact chat request: {"model", "messages": [system, user], "stream": true}.
std::string chat_request_body(std::string_view model, std::string_view article, std::string_view message);

// Cuts a byte stream into lines at LF. Each complete line is decoded as UTF-8 (invalid sequences
// become U+FFFD), trimmed of white space and handed on; only the bytes after the last LF are kept.
class SseLineReader {
 public:
  using LineHandler = std::function<void(std::string_view line)>;
  void feed(std::string_view chunk, const LineHandler& on_line);
  // The bytes left after the body ended, as a last line.
  void finish(const LineHandler& on_line);
  std::size_t buffered() const { return buffer_.size(); }

 private:
  std::string buffer_;
};

// The content piece that one trimmed stream line carries: "data: " and a record whose first choice's
// delta has content. Nothing for any other line ("[DONE]", other fields, unreadable records).
std::optional<std::string> stream_line_content(std::string_view line);

// Sends the article and the request to the provider that `model` names and streams the answer:
// `on_piece` gets every content piece in order; the whole answer is returned.
std::string send_ai_message(std::string_view content, std::string_view message, std::string_view model,
                            const std::function<void(const std::string&)>& on_piece);

std::vector<std::string> filter_chat_models(std::vector<std::string> ids);
std::vector<std::string> filter_translation_models(std::vector<std::string> ids);

// The assistant's models of the provider that `model` names.
std::vector<std::string> fetch_ai_models(std::string_view model);
// The translation models of "glm" or "deepseek" (exactly), the preferred model first; [] otherwise.
std::vector<std::string> fetch_translation_models(std::string_view model_type);

}  // namespace corvane
