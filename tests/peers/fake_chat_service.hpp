#pragma once
// A stand-in for the DeepSeek and GLM chat services on 127.0.0.1 (a port the system chooses), under
// both base paths ("/v1" and "/api/paas/v4"):
//
//   POST {base}/chat/completions   a streamed answer: the scripted pieces, each sent as one chunk of
//                                  a chunked body (so a line or a multi-byte character can be split
//                                  between chunks), or a scripted error status with a body, or a
//                                  connection dropped after N pieces
//   GET  {base}/models             the scripted model list (any status and body)
//
// Every request is recorded with its method, path, headers and exact body.

#include <httplib.h>

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "peers/fake_signal_service.hpp"
#include "support/loopback_http_server.hpp"

namespace corvane::peers {

struct ChatReply {
  int status = 200;
  std::string content_type = "text/event-stream";
  // The body, one chunk per piece (an error status sends them joined as one body).
  std::vector<std::string> pieces;
  // The connection is dropped, without the end of the chunked body, after this many pieces.
  std::optional<std::size_t> reset_after;
};

struct ModelsReply {
  int status = 200;
  std::string body = R"({"object":"list","data":[]})";
  std::string content_type = "application/json";
};

class FakeChatService {
 public:
  FakeChatService();
  ~FakeChatService();
  FakeChatService(const FakeChatService&) = delete;
  FakeChatService& operator=(const FakeChatService&) = delete;

  // "http://127.0.0.1:{port}": the origin of both providers.
  std::string origin() const { return http_.base_url(); }

  void set_chat_reply(ChatReply reply);
  void set_models_reply(ModelsReply reply);

  std::vector<RecordedRequest> requests() const;
  void clear_requests();

  // "data: {\"choices\":[{\"delta\":{\"content\":...}}]}" with a JSON string, null (nothing) or
  // without the member (`absent`), ended by `eol`.
  static std::string data_line(const std::optional<std::string>& content, const std::string& eol = "\n",
                               bool absent = false);
  // {"object":"list","data":[{"id":...,"object":"model","owned_by":"x"}, ...]}
  static std::string models_body(const std::vector<std::string>& ids);

 private:
  void handle_chat(const httplib::Request& req, httplib::Response& res);
  void handle_models(const httplib::Request& req, httplib::Response& res);
  void record(const httplib::Request& req);

  mutable std::mutex mu_;
  ChatReply chat_;
  ModelsReply models_;
  std::vector<RecordedRequest> requests_;
  support::LoopbackHttpServer http_;  // last: stopped before the state its handlers use goes away
};

}  // namespace corvane::peers
