/*
 * Sends each signed-in get_json() call as one GET on a fresh client and returns the parsed body or
 * throws an AppError. A session-ending code from the service clears signed_in_, so later calls
 * fail before any request until the flag is set again.
 */
#include "peers/loopback_sync_remote.hpp"

#include <httplib.h>

namespace corvane::peers {

LoopbackSyncRemote::LoopbackSyncRemote(std::string base_url, AppHandle* app) : app_(app) {
  // "http://127.0.0.1:{port}"
  auto colon = base_url.rfind(':');
  host_ = base_url.substr(7, colon - 7);
  port_ = std::stoi(base_url.substr(colon + 1));
}

bool LoopbackSyncRemote::has_session() {
  if (unreadable_) throw AppError("JSON_ERROR", "expected value at line 1 column 1");
  return signed_in_;
}

nlohmann::json LoopbackSyncRemote::get_json(const std::string& path) {
  if (!signed_in_) throw AppError("NOT_LOGGED_IN", "未登录");
  httplib::Client client(host_, port_);
  client.set_connection_timeout(5);
  client.set_read_timeout(15);
  auto res = client.Get(path);
  if (!res)
    throw AppError("NETWORK_ERROR",
                   "error sending request for url (" + path + ") → " + httplib::to_string(res.error()));
  if (res->status >= 200 && res->status < 300) {
    try {
      return nlohmann::json::parse(res->body);
    } catch (const nlohmann::json::parse_error& e) {
      throw AppError("JSON_ERROR", e.what());
    }
  }
  // Stays "unknown" when the error body is not JSON or has no string "error", and so ends as
  // HTTP_ERROR.
  std::string code = "unknown";
  try {
    auto body = nlohmann::json::parse(res->body);
    if (body.is_object() && body.contains("error") && body["error"].is_string())
      code = body["error"].get<std::string>();
  } catch (...) {
  }
  // Clears the flag before emitting, so a listener already sees the session ended; the throw keeps
  // the later checks from running.
  auto kicked = [&](const char* message) {
    signed_in_ = false;
    if (app_) app_->emit("auth-kicked", nlohmann::ordered_json(code));
    throw AppError(code, message);
  };
  if (code == "BAD_SIGNATURE") kicked("登录状态已失效，请重新登录");
  if (code == "SESSION_KICKED") kicked("账号已在其他设备登录，本机已被强制下线");
  if (code == "ACCOUNT_DISABLED") kicked("账号已被禁用");
  if (code == "TIMESTAMP_SKEW") throw AppError("TIMESTAMP_SKEW", "本机系统时间不准确，请校准后重试");
  throw AppError("HTTP_ERROR", "HTTP " + std::to_string(res->status) + ": " + code);
}

}  // namespace corvane::peers
