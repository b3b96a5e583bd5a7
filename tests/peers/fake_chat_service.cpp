/*
 * Answers chat and model-list requests with replies that a test sets beforehand, and logs what was
 * asked. Both base paths lead to the same two handlers. Each handler records the request, copies
 * the current reply under the mutex and answers from that copy, so a test can set a new reply
 * while an old one is still being sent. Successful chat answers are streamed by a callback that
 * runs after the handler has returned.
 */
#include "peers/fake_chat_service.hpp"

#include <memory>

#include <nlohmann/json.hpp>

namespace corvane::peers {

FakeChatService::FakeChatService() {
  for (const std::string base : {"/v1", "/api/paas/v4"}) {
    http_.server().Post(
        base + "/chat/completions",
        [this](const httplib::Request& req, httplib::Response& res) { handle_chat(req, res); });
    http_.server().Get(base + "/models", [this](const httplib::Request& req, httplib::Response& res) {
      handle_models(req, res);
    });
  }
  http_.start();
}

FakeChatService::~FakeChatService() {
  http_.stop();
}

void FakeChatService::set_chat_reply(ChatReply reply) {
  std::lock_guard lock(mu_);
  chat_ = std::move(reply);
}

void FakeChatService::set_models_reply(ModelsReply reply) {
  std::lock_guard lock(mu_);
  models_ = std::move(reply);
}

std::vector<RecordedRequest> FakeChatService::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void FakeChatService::clear_requests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

void FakeChatService::record(const httplib::Request& req) {
  RecordedRequest r;
  r.method = req.method;
  r.target = req.target;
  r.path = req.path;
  r.headers = req.headers;
  r.body = req.body;
  // The entry is built before locking, so the mutex is held only for the append.
  std::lock_guard lock(mu_);
  requests_.push_back(std::move(r));
}

void FakeChatService::handle_chat(const httplib::Request& req, httplib::Response& res) {
  record(req);
  ChatReply reply;
  {
    std::lock_guard lock(mu_);
    reply = chat_;
  }
  if (reply.status != 200) {
    std::string body;
    for (const auto& p : reply.pieces) body += p;
    res.status = reply.status;
    res.set_content(body, reply.content_type);
    return;
  }
  // The callback outlives this function and is called once per step, so the reply and the index of
  // the next piece live in shared state.
  auto state = std::make_shared<std::pair<ChatReply, std::size_t>>(std::move(reply), 0);
  res.set_chunked_content_provider(state->first.content_type, [state](std::size_t, httplib::DataSink& sink) {
    auto& [r, next] = *state;
    // Tested before each piece: with reset_after 2, pieces 0 and 1 go out and the third call drops
    // the connection. A value above the number of pieces is never reached, and the body ends
    // normally.
    if (r.reset_after && next >= *r.reset_after) return false;  // drops the connection
    if (next < r.pieces.size()) {
      const std::string& piece = r.pieces[next++];
      // An empty piece is skipped because a zero-length chunk marks the end of a chunked body.
      if (!piece.empty() && !sink.write(piece.data(), piece.size())) return false;
      return true;
    }
    sink.done();
    return true;
  });
}

void FakeChatService::handle_models(const httplib::Request& req, httplib::Response& res) {
  record(req);
  ModelsReply reply;
  {
    std::lock_guard lock(mu_);
    reply = models_;
  }
  res.status = reply.status;
  res.set_content(reply.body, reply.content_type);
}

std::string FakeChatService::data_line(const std::optional<std::string>& content, const std::string& eol,
                                       bool absent) {
  nlohmann::ordered_json delta = nlohmann::ordered_json::object();
  // With absent set, delta stays {}; without it, an empty optional gives "content":null.
  if (!absent)
    delta["content"] = content ? nlohmann::ordered_json(*content) : nlohmann::ordered_json(nullptr);
  nlohmann::ordered_json record = {
      {"id", "chatcmpl-1"},
      {"object", "chat.completion.chunk"},
      {"choices",
       nlohmann::ordered_json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", nullptr}}})}};
  return "data: " + record.dump() + eol;
}

std::string FakeChatService::models_body(const std::vector<std::string>& ids) {
  nlohmann::ordered_json data = nlohmann::ordered_json::array();
  for (const auto& id : ids) data.push_back({{"id", id}, {"object", "model"}, {"owned_by", "x"}});
  return nlohmann::ordered_json{{"object", "list"}, {"data", data}}.dump();
}

}  // namespace corvane::peers
