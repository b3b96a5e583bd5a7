/*
 * Talks to two chat services, DeepSeek and GLM, to stream answers about an article and to list the
 * available models. A provider constant supplies the base path, default model and settings member,
 * while the origin comes from mutable state shared by the process and guarded by a mutex. For a
 * chat, body chunks pass through SseLineReader, which cuts them into lines; stream_line_content
 * extracts the text of each line, which is both forwarded to the caller and added to the returned
 * answer. Model lists are read whole, parsed and filtered by words in their ids. Failures become
 * application errors whose code tells request, status, parse and stream problems apart.
 */
#include "services/notes/ai_service.hpp"

#include <algorithm>
#include <mutex>

#include "utils/error.hpp"
#include "utils/http_body_text.hpp"
#include "utils/http_client.hpp"
#include "utils/utf8.hpp"

namespace corvane {

namespace {

// The records of the services' replies; members not listed are ignored.
struct Delta {
  // Optional because a stream record can come without text; stream_line_content passes the absence
  // on and the line then yields no piece.
  std::optional<std::string> content;
};
struct StreamChoice {
  Delta delta;
};
struct StreamDelta {
  std::vector<StreamChoice> choices;
};
struct ModelInfo {
  std::string id;
};
struct ModelsResponse {
  std::vector<ModelInfo> data;
};

}  // namespace
}  // namespace corvane

// These specialisations must be visible before json::from_str is used on the types. They sit
// outside the unnamed namespace because a template can only be specialised in a namespace that
// encloses it.
template <>
struct corvane::json::Record<corvane::Delta> {
  static constexpr std::string_view name = "Delta";
  static const auto& fields() {
    static const auto f = std::make_tuple(json::field("content", &corvane::Delta::content));
    return f;
  }
};
template <>
struct corvane::json::Record<corvane::StreamChoice> {
  static constexpr std::string_view name = "StreamChoice";
  static const auto& fields() {
    static const auto f = std::make_tuple(json::field("delta", &corvane::StreamChoice::delta));
    return f;
  }
};
template <>
struct corvane::json::Record<corvane::StreamDelta> {
  static constexpr std::string_view name = "StreamDelta";
  static const auto& fields() {
    static const auto f = std::make_tuple(json::field("choices", &corvane::StreamDelta::choices));
    return f;
  }
};
template <>
struct corvane::json::Record<corvane::ModelInfo> {
  static constexpr std::string_view name = "ModelInfo";
  static const auto& fields() {
    static const auto f = std::make_tuple(json::field("id", &corvane::ModelInfo::id));
    return f;
  }
};
template <>
struct corvane::json::Record<corvane::ModelsResponse> {
  static constexpr std::string_view name = "ModelsResponse";
  static const auto& fields() {
    static const auto f = std::make_tuple(json::field("data", &corvane::ModelsResponse::data));
    return f;
  }
};

namespace corvane {

namespace {

// Scheme and host only, without a trailing slash: the provider's base path starts with one and is
// appended directly.
constexpr std::string_view kDeepSeekOrigin = "https://api.deepseek.com";
constexpr std::string_view kGlmOrigin = "https://open.bigmodel.cn";

// The mutex covers both strings; hold it for every read or write, since they can be replaced while
// requests are being prepared on other threads.
struct Origins {
  std::mutex mu;
  std::string deepseek{kDeepSeekOrigin};
  std::string glm{kGlmOrigin};
};
Origins& origins() {
  static Origins o;
  return o;
}

// These two objects are also identities: provider_base_url compares addresses, so pass them by
// reference. A copy of kDeepSeek would be given the GLM origin. The last member is a pointer to
// member that selects the provider's part of Settings.
const AiProvider kDeepSeek{"DeepSeek", "/v1", "deepseek-chat", &Settings::deepseek_api};
const AiProvider kGlm{"GLM", "/api/paas/v4", "glm-4-flash", &Settings::glm5_api};

// A reply read whole; `body_error` when the body broke off after the head.
struct WholeReply {
  HttpResponseHead head;
  std::string body;
  std::optional<std::string> body_error;
};

// Sends `req` and reads the body whole. HttpError only when no response head arrived.
WholeReply fetch_whole(const HttpClient& client, const HttpRequest& req) {
  WholeReply reply;
  bool have_head = false;
  try {
    client.stream(
        req,
        [&](std::string_view chunk) {
          reply.body.append(chunk);
          return true;
        },
        [&](const HttpResponseHead& head) {
          reply.head = head;
          have_head = true;
          return true;
        });
  } catch (const HttpError& e) {
    // Without a head there is no reply to describe, so the error goes on to the caller. After a
    // head it is only recorded, which lets the caller judge the status first.
    if (!have_head) throw;
    reply.body_error = e.chain_text();
  }
  return reply;
}

// The error body as text; a body that broke off is the empty text.
std::string error_body_text(const WholeReply& reply) {
  return reply.body_error ? std::string() : decode_body_text(reply.head.headers, reply.body);
}

// Plain substring search that respects letter case: "embedding-3" matches "embedding",
// "Embedding-3" does not.
bool contains_any(const std::string& id, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view w) { return id.find(w) != std::string::npos; });
}

// Removes each id that contains at least one of the words and keeps the rest in their original
// order.
std::vector<std::string> drop_ids(std::vector<std::string> ids,
                                  std::initializer_list<std::string_view> words) {
  ids.erase(
      std::remove_if(ids.begin(), ids.end(), [&](const std::string& id) { return contains_any(id, words); }),
      ids.end());
  return ids;
}

// The ids of a provider's model list, unfiltered.
std::vector<std::string> fetch_model_ids(const AiProvider& provider, const std::string& api_key) {
  HttpClient client;
  HttpRequest req = HttpRequest::get(provider_base_url(provider) + "/models");
  req.header("Authorization", "Bearer " + api_key);
  WholeReply reply;
  try {
    reply = fetch_whole(client, req);
  } catch (const HttpError& e) {
    throw app_error("AI_REQUEST_ERROR", "获取模型列表失败: " + e.chain_text());
  }
  // The status is tested before body_error, so an error status is reported as an API error even
  // when its body broke off; the message then just has no body text.
  if (!reply.head.ok())
    throw app_error("AI_API_ERROR",
                    "API 错误 (" + http_status_text(reply.head.status) + "): " + error_body_text(reply));
  if (reply.body_error) throw app_error("AI_PARSE_ERROR", "解析模型列表失败: " + *reply.body_error);
  ModelsResponse models;
  try {
    // A missing or malformed list ends in AI_PARSE_ERROR, the same code as a body that broke off,
    // with the detail in the message.
    models = json::from_str<ModelsResponse>(reply.body);
  } catch (const json::Error& e) {
    throw app_error("AI_PARSE_ERROR", "解析模型列表失败: error decoding response body: " + e.message());
  }
  std::vector<std::string> ids;
  ids.reserve(models.data.size());
  for (ModelInfo& m : models.data) ids.push_back(std::move(m.id));
  return ids;
}

}  // namespace

// The article is appended directly to this text, so it has to end with the heading and blank line
// that introduce the article.
const std::string_view CHAT_SYSTEM_PROMPT =
    "你是一个智能助手，可以帮用户编辑和修改 Markdown 文章。\n"
    "\n"
    "规则：\n"
    "1. 当用户要求修改文章时，请将修改后的完整文章内容放在 ```markdown 代码块中返回。\n"
    "2. 代码块之前可以简要说明你做了哪些修改。\n"
    "3. 如果只是问答、讨论、总结等不需要修改文章的操作，直接用普通文字回复即可。\n"
    "4. 修改文章时必须返回完整的文章内容，不要只返回修改的部分。\n"
    "5. 请用中文回复。\n"
    "\n"
    "以下是当前文章内容：\n"
    "\n";

const AiProvider& deepseek_provider() {
  return kDeepSeek;
}
const AiProvider& glm_provider() {
  return kGlm;
}
// Only the exact text "deepseek" selects DeepSeek; anything else, including an empty or unknown
// name, falls back to GLM.
const AiProvider& chat_provider(std::string_view model) {
  return model == "deepseek" ? kDeepSeek : kGlm;
}

// Returns a new string built under the lock, so a later change of origin does not affect it. For
// DeepSeek this is the origin plus "/v1", to which callers add a path such as "/models".
std::string provider_base_url(const AiProvider& provider) {
  Origins& o = origins();
  std::lock_guard lock(o.mu);
  return (&provider == &kDeepSeek ? o.deepseek : o.glm) + std::string(provider.base_path);
}

// Applies to the whole process and to URLs built from now on; requests already prepared keep their
// old address.
void set_ai_provider_origins(std::string deepseek_origin, std::string glm_origin) {
  Origins& o = origins();
  std::lock_guard lock(o.mu);
  o.deepseek = std::move(deepseek_origin);
  o.glm = std::move(glm_origin);
}

void reset_ai_provider_origins() {
  set_ai_provider_origins(std::string(kDeepSeekOrigin), std::string(kGlmOrigin));
}

// The article travels inside the system message and the user message carries only the request, so
// each call stands alone without earlier turns.
std::string chat_request_body(std::string_view model, std::string_view article, std::string_view message) {
  std::string system(CHAT_SYSTEM_PROMPT);
  system.append(article);
  json::Value body = json::Value::object();
  body["model"] = std::string(model);
  body["messages"] = json::Value::array({
      json::Value{{"role", "system"}, {"content", std::move(system)}},
      json::Value{{"role", "user"}, {"content", std::string(message)}},
  });
  // Asks for the reply in pieces as "data: " lines, the form that send_ai_message reads.
  body["stream"] = true;
  return json::dump(body);
}

// Calls on_line once for each completed line and keeps the unfinished rest. With chunks "data: a"
// and "b\ndata: c", the first is only stored; the second completes "data: ab", which is delivered,
// and "data: c" waits in the buffer.
void SseLineReader::feed(std::string_view chunk, const LineHandler& on_line) {
  // Only the new bytes are scanned for LF; the kept tail holds none.
  std::size_t start = 0;
  std::size_t lf = chunk.find('\n');
  if (lf == std::string_view::npos) {
    buffer_.append(chunk);
    return;
  }
  // Joins the stored bytes with the rest of their line before decoding, so a UTF-8 character split
  // between two chunks is whole again. Cutting at LF is sound because that byte does not occur
  // inside a multi-byte character.
  buffer_.append(chunk.substr(0, lf + 1));
  on_line(trim_white_space(utf8_lossy(buffer_)));
  buffer_.clear();
  start = lf + 1;
  while ((lf = chunk.find('\n', start)) != std::string_view::npos) {
    std::string_view line = chunk.substr(start, lf + 1 - start);
    // A valid line is passed as a view into the chunk without a copy; only broken text pays for a
    // decoded string. Either way the view lasts just for the call, so a handler must copy what it
    // keeps.
    if (is_valid_utf8(line)) {
      on_line(trim_white_space(line));
    } else {
      const std::string decoded = utf8_lossy(line);
      on_line(trim_white_space(decoded));
    }
    start = lf + 1;
  }
  // Everything after the last LF; empty when the chunk ended exactly at a line end.
  buffer_.assign(chunk.substr(start));
}

// Delivers a last line that had no LF. The buffer is emptied before the handler runs, so a second
// call does nothing.
void SseLineReader::finish(const LineHandler& on_line) {
  if (buffer_.empty()) return;
  const std::string decoded = utf8_lossy(buffer_);
  buffer_.clear();
  on_line(trim_white_space(decoded));
}

std::optional<std::string> stream_line_content(std::string_view line) {
  // The prefix is six characters long, including its space. Lines arrive trimmed, so blank lines
  // and a "data: " without payload, then only five characters, are dropped here.
  if (line.size() < 6 || !line.starts_with("data: ")) return std::nullopt;
  const std::string_view payload = line.substr(6);
  // The end marker gives no piece, like any line without text. It does not stop the reading; that
  // ends with the response itself.
  if (trim_white_space(payload) == "[DONE]") return std::nullopt;
  StreamDelta record;
  // A payload that is not the expected JSON is skipped, so one odd line does not cost the rest of
  // the answer.
  try {
    record = json::from_str<StreamDelta>(payload);
  } catch (const json::Error&) {
    return std::nullopt;
  }
  if (record.choices.empty()) return std::nullopt;
  // Only the first choice is used; moving out of it is fine because the record is local.
  return std::move(record.choices.front().delta.content);
}

std::string send_ai_message(std::string_view content, std::string_view message, std::string_view model,
                            const std::function<void(const std::string&)>& on_piece) {
  const Settings settings = load_settings();
  const AiProvider& provider = chat_provider(model);
  // Refers into the local settings object, which therefore has to live until the request has been
  // built.
  const ApiConfig& config = settings.*(provider.config);
  // A model name from the settings wins; the provider's default applies only when that is empty.
  const std::string model_id =
      config.model_name.empty() ? std::string(provider.default_model) : config.model_name;
  std::string body = chat_request_body(model_id, content, message);
  // Raised before a client exists, so nothing is sent without a key.
  if (config.api_key.empty()) throw app_error("AI_NOT_CONFIGURED", "AI API 未配置，请先在设置中配置 API Key");

  // A client of its own: no time limit and no proxy (the remote service's proxy does not apply).
  HttpClient client;
  HttpRequest req = HttpRequest::post(provider_base_url(provider) + "/chat/completions");
  req.header("Authorization", "Bearer " + config.api_key);
  req.json_text(std::move(body));

  // Doubles as a marker of progress: while it is empty no response has arrived, and the error
  // handling below depends on that.
  std::optional<HttpResponseHead> head;
  std::string error_body;
  SseLineReader reader;
  std::string answer;
  const SseLineReader::LineHandler on_line = [&](std::string_view line) {
    if (std::optional<std::string> piece = stream_line_content(line)) {
      // Added before delivery, so the returned answer is complete even if on_piece throws for some
      // pieces.
      answer += *piece;
      try {
        on_piece(*piece);
      } catch (...) {
        // A piece that cannot be delivered does not end the stream.
      }
    }
  };
  try {
    client.stream(
        req,
        [&](std::string_view chunk) {
          // Relies on the client reporting the head before the first chunk, as head is
          // dereferenced unchecked. The status decides where bytes go: stream lines on success, a
          // plain error text otherwise.
          if (head->ok())
            reader.feed(chunk, on_line);
          else
            error_body.append(chunk);
          return true;
        },
        [&](const HttpResponseHead& h) {
          head = h;
          return true;
        });
  } catch (const HttpError& e) {
    // Three cases: no head means the request itself failed; an error status whose body broke off
    // is reported by status, with the partial text left out; a good status means the answer was
    // cut short, and the pieces already delivered are not returned.
    if (!head) throw app_error("AI_REQUEST_ERROR", "AI 请求失败: " + e.chain_text());
    if (!head->ok())
      throw app_error("AI_API_ERROR", "AI API 错误 (" + http_status_text(head->status) + "): ");
    throw app_error("AI_STREAM_ERROR", "流式读取错误: " + e.chain_text());
  }
  if (!head->ok())
    throw app_error("AI_API_ERROR", "AI API 错误 (" + http_status_text(head->status) +
                                        "): " + decode_body_text(head->headers, error_body));
  // Reached only after a complete successful response; without it a final line lacking its LF
  // would be missing from the answer.
  reader.finish(on_line);
  return answer;
}

std::vector<std::string> filter_chat_models(std::vector<std::string> ids) {
  return drop_ids(std::move(ids), {"embedding", "cogview", "characterglm", "emohaa"});
}

// Stricter than the chat filter by two words: an id containing "coder" stays in the chat list but
// is removed here.
std::vector<std::string> filter_translation_models(std::vector<std::string> ids) {
  return drop_ids(std::move(ids), {"embedding", "cogview", "characterglm", "emohaa", "judge", "coder"});
}

std::vector<std::string> fetch_ai_models(std::string_view model) {
  const Settings settings = load_settings();
  const AiProvider& provider = chat_provider(model);
  const std::string& api_key = (settings.*(provider.config)).api_key;
  if (api_key.empty()) throw app_error("AI_NOT_CONFIGURED", "请先配置 API Key");
  return filter_chat_models(fetch_model_ids(provider, api_key));
}

// Unlike chat_provider there is no fallback: a type other than "glm" or "deepseek" gives an empty
// list, without an error or a request.
std::vector<std::string> fetch_translation_models(std::string_view model_type) {
  const Settings settings = load_settings();
  const AiProvider* provider = model_type == "glm" ? &kGlm : model_type == "deepseek" ? &kDeepSeek : nullptr;
  if (!provider) return {};
  const ApiConfig& config = settings.*(provider->config);
  const std::string preferred =
      config.model_name.empty() ? std::string(provider->default_model) : config.model_name;
  if (config.api_key.empty()) throw app_error("AI_NOT_CONFIGURED", "请先配置 API Token");
  std::vector<std::string> ids = filter_translation_models(fetch_model_ids(*provider, config.api_key));
  // The model in use stays selectable even if the service does not list it or the filter removed
  // it. It is put first only when missing; if present it keeps its place, so no duplicate arises.
  if (std::find(ids.begin(), ids.end(), preferred) == ids.end()) ids.insert(ids.begin(), preferred);
  return ids;
}

}  // namespace corvane
