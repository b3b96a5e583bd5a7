/*
 * Runs the AI chat and model list commands against a fake HTTP service on the loopback address,
 * and checks both what is sent and what comes back. A test sets the reply in chat_, calls a
 * command through the table, then compares the answer, the emitted token events and the recorded
 * requests. Both providers are pointed at the same fake service, so the path and the key in a
 * request show which one was chosen. The stream line reader, the body text decoder and the system
 * prompt are also tested on their own, without a server.
 */
#include "commands/ai_commands.hpp"
#include "commands/translation_commands.hpp"
#include "notes2_fixture.hpp"
#include "peers/fake_chat_service.hpp"
#include "services/notes/ai_service.hpp"
#include "services/settings/settings.hpp"
#include "support/loopback_http_server.hpp"
#include "utils/http_body_text.hpp"

namespace corvane::testing_notes2 {
namespace {

using peers::ChatReply;
using peers::FakeChatService;
using peers::ModelsReply;

class AiTest : public Notes2Test {
 protected:
  // Declared in the derived class, so it is built after the fixture's credential store and app
  // data folder and destroyed before them.
  FakeChatService chat_;

  void SetUp() override {
    register_ai_commands(table_);
    register_translation_commands(table_);
    set_ai_provider_origins(chat_.origin(), chat_.origin());
    // The two keys differ so that the Authorization header identifies the provider. An empty model
    // name leaves the choice to the default.
    configure("ds-key", "", "glm-key", "");
  }
  // The origins are set outside this object and would otherwise still point at a destroyed fake
  // service in the next test.
  void TearDown() override { reset_ai_provider_origins(); }

  void configure(const std::string& ds_key, const std::string& ds_model, const std::string& glm_key,
                 const std::string& glm_model) {
    // Loads the stored settings first and changes only the two provider entries, so the other
    // settings survive.
    Settings s = load_settings();
    s.deepseek_api = ApiConfig{ds_key, ds_model};
    s.glm5_api = ApiConfig{glm_key, glm_model};
    store_settings(s);
  }
  support::CommandAnswer chat(const std::string& model, const std::string& content = "# 文章\n",
                              const std::string& message = "改一下") {
    return call("send_ai_message", {{"content", content}, {"message", message}, {"model", model}});
  }
  // The pieces in the order in which they were emitted; an empty piece counts as well.
  std::vector<std::string> tokens() const {
    std::vector<std::string> out;
    for (const auto& e : app_.events_named("ai-chat-token")) out.push_back(e.payload.get<std::string>());
    return out;
  }
};

TEST(ChatPrompt, IsTheFixedElevenLines) {
  EXPECT_EQ(CHAT_SYSTEM_PROMPT.size(), 520u);
  std::size_t chars = 0;
  // Counts characters by skipping UTF-8 continuation bytes, which have the form 10xxxxxx: the
  // three bytes E4 B8 AD count once.
  for (unsigned char c : CHAT_SYSTEM_PROMPT) chars += (c & 0xC0) != 0x80;
  EXPECT_EQ(chars, 206u);
  EXPECT_TRUE(
      CHAT_SYSTEM_PROMPT.starts_with("你是一个智能助手，可以帮用户编辑和修改 Markdown 文章。\n\n规则：\n"));
  EXPECT_TRUE(CHAT_SYSTEM_PROMPT.ends_with("5. 请用中文回复。\n\n以下是当前文章内容：\n\n"));
}

TEST_F(AiTest, StreamsPiecesAsEventsAndAnswersTheWhole) {
  chat_.set_chat_reply(
      ChatReply{200,
                "text/event-stream",
                {FakeChatService::data_line("He"), FakeChatService::data_line("llo"), "data: [DONE]\n"}});
  support::CommandAnswer a = chat("glm", "", "总结");
  ASSERT_TRUE(a.resolved) << a.value.dump();
  // The command's answer is the joined pieces, while the events carry them one by one. The [DONE]
  // line adds to neither.
  EXPECT_EQ(a.value, "Hello");
  EXPECT_EQ(tokens(), (std::vector<std::string>{"He", "llo"}));

  const auto requests = chat_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/api/paas/v4/chat/completions");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer glm-key");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  // Compact, members in order, the whole prompt (ending in two line feeds) before the empty article.
  nlohmann::ordered_json expected = {{"model", "glm-4-flash"},
                                     {"messages",
                                      {{{"role", "system"}, {"content", std::string(CHAT_SYSTEM_PROMPT)}},
                                       {{"role", "user"}, {"content", "总结"}}}},
                                     {"stream", true}};
  // Compared byte for byte: ordered_json keeps the members in the order written above, and dump()
  // without arguments adds no spaces.
  EXPECT_EQ(requests[0].body, expected.dump());
  // Once the body is proven against the literal form, other tests can use chat_request_body for
  // their expected value.
  EXPECT_EQ(requests[0].body, chat_request_body("glm-4-flash", "", "总结"));
}

TEST_F(AiTest, TheModelTextChoosesTheProvider) {
  // A key of blanks counts as set and is sent (the receiver drops the trailing blanks of the field).
  configure("ds-key", "", "  ", "glm-4-plus");
  struct Case {
    std::string model;
    std::string path;
    std::string auth;
    std::string model_id;
  };
  // Only the exact text "deepseek" selects that provider; a capital letter or an empty text goes
  // to the other one. The deepseek model was left empty and becomes deepseek-chat, while the
  // configured glm-4-plus is sent as it is.
  const std::vector<Case> cases = {
      {"deepseek", "/v1/chat/completions", "Bearer ds-key", "deepseek-chat"},
      {"Deepseek", "/api/paas/v4/chat/completions", "Bearer", "glm-4-plus"},
      {"glm", "/api/paas/v4/chat/completions", "Bearer", "glm-4-plus"},
      {"", "/api/paas/v4/chat/completions", "Bearer", "glm-4-plus"},
  };
  for (const Case& c : cases) {
    // The fake service keeps collecting requests, so without this the second case would see two.
    chat_.clear_requests();
    ASSERT_TRUE(chat(c.model, "正文", "问题").resolved) << c.model;
    const auto requests = chat_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, c.path) << c.model;
    EXPECT_EQ(requests[0].header("Authorization"), c.auth) << c.model;
    EXPECT_EQ(requests[0].body, chat_request_body(c.model_id, "正文", "问题")) << c.model;
  }
}

TEST_F(AiTest, OddStreamsAreReadLineByLine) {
  const std::string split = FakeChatService::data_line("中文");  // "中" is E4 B8 AD
  // Finds the second byte of the first character. The piece that ends here carries only E4, and
  // the next begins with B8 AD, so decoding each piece separately would damage the character.
  const std::size_t mid = split.find("\xB8\xAD");
  chat_.set_chat_reply(ChatReply{
      200,
      "text/event-stream; charset=utf-8",
      {
          ": keep-alive comment\n",
          "event: message\n",
          split.substr(0, 10),
          split.substr(10, mid - 10),  // ends inside the character
          split.substr(mid),
          FakeChatService::data_line("crlf", "\r\n"),
          "data:" + FakeChatService::data_line("no space").substr(6),
          "DATA: " + FakeChatService::data_line("capitals").substr(6),
          FakeChatService::data_line(std::nullopt),
          FakeChatService::data_line(std::nullopt, "\n", true),
          "data: {\"choices\":[]}\n",
          FakeChatService::data_line(""),
          "data: {\"choices\":[{\"delta\":{\"content\":\"a\",\"content\":\"b\"}}]}\n",
          "data: {\"choices\":[{\"delta\":{\"content\":1}}]}\n",
          "data: not json\n\n\n",
          "data: {\"choices\":[{\"delta\":{\"content\":\"x\"}},{\"delta\":{\"content\":\"y\"}}]}\n",
          "data:  [DONE] \n",
          FakeChatService::data_line("after done"),
          "  " + FakeChatService::data_line("\xE3\x80\x80", ""),  // last line: no LF; its U+3000 is content
      }});
  support::CommandAnswer a = chat("deepseek");
  ASSERT_TRUE(a.resolved) << a.value.dump();
  // Six lines count. A missing space after the colon, capitals in DATA, absent or non-string
  // content, a repeated content member, an empty choices list and broken JSON are all passed over
  // without an error. An empty content still makes an event, only the first choice is used, and
  // lines after [DONE] are still read. The last line counts although no line feed ends it.
  EXPECT_EQ(tokens(), (std::vector<std::string>{"中文", "crlf", "", "x", "after done", "\xE3\x80\x80"}));
  EXPECT_EQ(a.value, "中文crlfxafter done\xE3\x80\x80");
}

TEST_F(AiTest, ABodyWithoutDataLinesAnswersTheEmptyText) {
  // A stream with no content is a success with an empty answer, not an error.
  chat_.set_chat_reply(ChatReply{200, "text/event-stream", {"\n", ": nothing\n"}});
  support::CommandAnswer a = chat("glm");
  ASSERT_TRUE(a.resolved);
  EXPECT_EQ(a.value, "");
  EXPECT_TRUE(tokens().empty());
}

TEST_F(AiTest, ErrorStatusesCarryTheBodyAsText) {
  struct Case {
    int status;
    std::string content_type;
    std::string body;
    std::string expected;
  };
  // The body is decoded before it goes into the message: D6 D0 CE C4 is 中文 in GBK. In the third
  // row the UTF-8 byte order mark overrides the declared GBK and is dropped. In the last, the
  // unknown charset is read as UTF-8, where the stray FF becomes U+FFFD.
  const std::vector<Case> cases = {
      {401, "application/json", R"({"error":{"message":"bad key"}})",
       R"(AI_API_ERROR: AI API 错误 (401 Unauthorized): {"error":{"message":"bad key"}})"},
      {500, "text/plain; charset=GBK", "\xD6\xD0\xCE\xC4",
       "AI_API_ERROR: AI API 错误 (500 Internal Server Error): 中文"},
      {429, "text/plain; charset=GBK", "\xEF\xBB\xBF\xE4\xB8\xAD",
       "AI_API_ERROR: AI API 错误 (429 Too Many Requests): 中"},
      {599, "text/plain; charset=no-such", "a\xFF",
       "AI_API_ERROR: AI API 错误 (599 <unknown status code>): a\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    chat_.set_chat_reply(ChatReply{c.status, c.content_type, {c.body}});
    EXPECT_EQ(rejection("send_ai_message", {{"content", ""}, {"message", ""}, {"model", "glm"}}), c.expected);
  }
  // An error body must never reach the listener as chat text.
  EXPECT_TRUE(tokens().empty());
}

TEST_F(AiTest, AStreamBrokenAfterThreePiecesKeepsTheirEvents) {
  ChatReply reply{200,
                  "text/event-stream",
                  {FakeChatService::data_line("a"), FakeChatService::data_line("b"),
                   FakeChatService::data_line("c"), FakeChatService::data_line("d")}};
  // The connection breaks after three of the four pieces, so d never arrives.
  reply.reset_after = 3;
  chat_.set_chat_reply(reply);
  // Only the start is compared, because the rest of the text depends on how the connection failed.
  EXPECT_THAT(rejection("send_ai_message", {{"content", ""}, {"message", ""}, {"model", "glm"}}),
              ::testing::StartsWith("AI_STREAM_ERROR: 流式读取错误: "));
  // Events already sent are not taken back: the listener has a, b and c although the call is
  // rejected.
  EXPECT_EQ(tokens(), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(AiTest, NoKeyOrNoServiceFailsBeforeAnyStream) {
  configure("", "", "", "");
  EXPECT_EQ(rejection("send_ai_message", {{"content", ""}, {"message", ""}, {"model", "deepseek"}}),
            "AI_NOT_CONFIGURED: AI API 未配置，请先在设置中配置 API Key");
  EXPECT_EQ(rejection("fetch_ai_models", {{"model", "glm"}}), "AI_NOT_CONFIGURED: 请先配置 API Key");
  EXPECT_EQ(rejection("fetch_translation_models", {{"modelType", "deepseek"}}),
            "AI_NOT_CONFIGURED: 请先配置 API Token");
  // The missing key is noticed before any connection is made; the three commands differ only in
  // their wording.
  EXPECT_TRUE(chat_.requests().empty());

  // Keys are set again so that the next failures come from the connection and not from the
  // configuration check.
  configure("k", "", "k", "");
  // Nothing listens on this port, so the connection is refused.
  const std::string closed = "http://127.0.0.1:" + std::to_string(support::unused_loopback_port());
  set_ai_provider_origins(closed, closed);
  EXPECT_THAT(rejection("send_ai_message", {{"content", ""}, {"message", ""}, {"model", "glm"}}),
              ::testing::StartsWith("AI_REQUEST_ERROR: AI 请求失败: error sending request"));
  EXPECT_THAT(rejection("fetch_ai_models", {{"model", "glm"}}),
              ::testing::StartsWith("AI_REQUEST_ERROR: 获取模型列表失败: error sending request"));
}

// Splitting the body differently must not change the lines. The text has characters of several
// bytes and both kinds of line end, so the small sizes cut inside a character and between CR and
// LF.
TEST(StreamLines, ManySmallChunksGiveTheSameLinesAsOne) {
  std::string body;
  for (int i = 0; i < 50; ++i)
    body += FakeChatService::data_line("片段" + std::to_string(i), i % 2 ? "\r\n" : "\n");
  auto collect = [&](std::size_t chunk) {
    std::vector<std::string> lines;
    SseLineReader reader;
    // substr shortens the last piece by itself when the body is not a multiple of the chunk size.
    for (std::size_t at = 0; at < body.size(); at += chunk)
      reader.feed(std::string_view(body).substr(at, chunk),
                  [&](std::string_view l) { lines.emplace_back(l); });
    // Delivers a last line that has no line end, if there is one. Afterwards the reader must hold
    // nothing back.
    reader.finish([&](std::string_view l) { lines.emplace_back(l); });
    EXPECT_EQ(reader.buffered(), 0u);
    return lines;
  };
  const auto whole = collect(body.size());
  // Checked before the comparison below, or two equally wrong results would pass as equal.
  ASSERT_EQ(whole.size(), 50u);
  for (std::size_t chunk : {1u, 2u, 3u, 7u}) EXPECT_EQ(collect(chunk), whole) << chunk;
}

TEST(BodyText, CharsetAndByteOrderMark) {
  auto decode = [](const std::string& type, const std::string& body) {
    return decode_body_text(HttpHeaders{{"Content-Type", type}}, body);
  };
  EXPECT_EQ(decode("text/plain", "ok\xFF"), "ok\xEF\xBF\xBD");
  EXPECT_EQ(decode("text/plain; charset=\"gbk\"", "\xD6\xD0"), "中");
  // This label is read as windows-1252, as on the web: 0x80 becomes the euro sign and not a
  // control character.
  EXPECT_EQ(decode("text/plain;charset=ISO-8859-1", "\xE9\x80"), "é€");
  // FF FE marks little-endian UTF-16, so 2D 4E is U+4E2D. The next line has the same character in
  // big-endian order.
  EXPECT_EQ(decode("text/plain; charset=gbk", "\xFF\xFE\x2D\x4E"), "中");  // the mark wins
  EXPECT_EQ(decode("text/plain; charset=utf-8", "\xFE\xFF\x4E\x2D"), "中");
  EXPECT_EQ(decode("text/plain; charset=x-unknown", "中"), "中");
  // D6 opens a two-byte GBK character that never ends, which gives one replacement character.
  EXPECT_EQ(decode("text/plain; charset=gbk", "a\xD6"), "a\xEF\xBF\xBD");
}

// ---- model lists

TEST_F(AiTest, ModelListsAreFilteredForTheAssistant) {
  // The filter is case-sensitive: "embedding" removes a name wherever it stands, but Embedding-Big
  // passes. The names with cogview, characterglm and emohaa go too. Order and duplicates are kept.
  const std::vector<std::string> ids = {
      "deepseek-chat", "embedding-2", "text-embedding-v3", "big-embedding", "Embedding-Big", "cogview-3",
      "characterglm",  "emohaa",      "deepseek-coder",    "judge-1",       "dup",           "dup"};
  chat_.set_models_reply(ModelsReply{200, FakeChatService::models_body(ids)});
  support::CommandAnswer a = call("fetch_ai_models", {{"model", "deepseek"}});
  ASSERT_TRUE(a.resolved) << a.value.dump();
  EXPECT_EQ(a.value,
            nlohmann::json({"deepseek-chat", "Embedding-Big", "deepseek-coder", "judge-1", "dup", "dup"}));
  auto requests = chat_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/v1/models");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer ds-key");
  // A GET has no body, so no content type is sent.
  EXPECT_FALSE(requests[0].header("Content-Type").has_value());
  EXPECT_EQ(requests[0].body, "");

  // The same rule as for chat: any text other than "deepseek" asks the other provider.
  for (const char* model : {"glm", "", "Deepseek"}) {
    chat_.clear_requests();
    ASSERT_TRUE(call("fetch_ai_models", {{"model", model}}).resolved);
    requests = chat_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/api/paas/v4/models") << model;
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer glm-key") << model;
  }
}

TEST_F(AiTest, TranslationListsPutThePreferredModelFirst) {
  struct Case {
    std::string glm_model;
    std::vector<std::string> reply;
    std::vector<std::string> expected;
  };
  // The preferred model is the configured one, or glm-4-flash if none is set. It is put in front
  // only if the filtered list lacks it; in the second row it is present and stays in its place.
  // This filter also removes coder and judge names, so glm-4-coder in the third row is dropped and
  // then added again as the preferred model. The comparison is case-sensitive, hence both GLM-4
  // and glm-4.
  const std::vector<Case> cases = {
      {"", {"glm-4", "glm-4-coder", "judge-x", "embedding-3", "glm-4"}, {"glm-4-flash", "glm-4", "glm-4"}},
      {"", {"glm-4", "glm-4-flash", "glm-4-air"}, {"glm-4", "glm-4-flash", "glm-4-air"}},
      {"glm-4-coder", {"glm-4", "glm-4-coder"}, {"glm-4-coder", "glm-4"}},
      {"GLM-4", {"glm-4"}, {"GLM-4", "glm-4"}},
      {"", {}, {"glm-4-flash"}},
  };
  for (const Case& c : cases) {
    configure("ds-key", "", "glm-key", c.glm_model);
    chat_.set_models_reply(ModelsReply{200, FakeChatService::models_body(c.reply)});
    support::CommandAnswer a = call("fetch_translation_models", {{"modelType", "glm"}});
    ASSERT_TRUE(a.resolved) << a.value.dump();
    EXPECT_EQ(a.value, nlohmann::json(c.expected));
  }
  chat_.set_models_reply(ModelsReply{200, FakeChatService::models_body({})});
  // The assistant's list gets no preferred model, so an empty reply stays empty.
  EXPECT_EQ(call("fetch_ai_models", {{"model", "glm"}}).value, nlohmann::json::array());
  chat_.clear_requests();
  EXPECT_EQ(call("fetch_translation_models", {{"modelType", "deepseek"}}).value,
            nlohmann::json({"deepseek-chat"}));
  EXPECT_EQ(chat_.requests().at(0).path, "/v1/models");

  // Any other text names no provider: no request, even without keys.
  configure("", "", "", "");
  chat_.clear_requests();
  // Unlike fetch_ai_models, this command has no provider to fall back on and answers an empty
  // list.
  for (const char* type : {"GLM", "Deepseek", "", "openai"})
    EXPECT_EQ(call("fetch_translation_models", {{"modelType", type}}).value, nlohmann::json::array()) << type;
  EXPECT_TRUE(chat_.requests().empty());
}

TEST_F(AiTest, UnreadableModelListsAndErrorStatuses) {
  struct Case {
    ModelsReply reply;
    std::string expected;  // prefix
  };
  // One bad entry rejects the whole list: in the second row the first model is fine, yet the
  // missing id of the other fails the call. A number as id and a repeated data member are errors
  // as well.
  const std::vector<Case> cases = {
      {{200, R"({"object":"list"})"},
       "AI_PARSE_ERROR: 解析模型列表失败: error decoding response body: missing field `data`"},
      {{200, R"({"data":[{"id":"a"},{"object":"model"}]})"},
       "AI_PARSE_ERROR: 解析模型列表失败: error decoding response body: missing field `id`"},
      {{200, R"({"data":[{"id":1}]})"}, "AI_PARSE_ERROR: 解析模型列表失败: "},
      {{200, R"({"data":[],"data":[]})"}, "AI_PARSE_ERROR: 解析模型列表失败: "},
      {{200, "not json"}, "AI_PARSE_ERROR: 解析模型列表失败: "},
      {{401, "invalid key", "text/plain"}, "AI_API_ERROR: API 错误 (401 Unauthorized): invalid key"},
  };
  for (const Case& c : cases) {
    // The reply stays set for both calls below, which must report it with the same words.
    chat_.set_models_reply(c.reply);
    EXPECT_THAT(rejection("fetch_ai_models", {{"model", "glm"}}), ::testing::StartsWith(c.expected))
        << c.reply.body;
    EXPECT_THAT(rejection("fetch_translation_models", {{"modelType", "glm"}}),
                ::testing::StartsWith(c.expected));
  }
  // Additional members, nested ones included, are ignored; only data and id are needed.
  chat_.set_models_reply(
      ModelsReply{200, R"({"data":[{"id":"a","created":1,"extra":{"x":[1]}}],"object":"list"})"});
  EXPECT_EQ(call("fetch_ai_models", {{"model", "glm"}}).value, nlohmann::json({"a"}));
}

}  // namespace
}  // namespace corvane::testing_notes2
