#pragma once
// A stand-in for the remote service client on loopback: plain GETs to a fake service, with the client's
// mapping of failures (NETWORK_ERROR, JSON_ERROR, the session-ending codes, TIMESTAMP_SKEW,
// HTTP_ERROR "HTTP {status}: {code}") and a session flag in place of auth.json.

#include <atomic>
#include <string>

#include "platform/app_handle.hpp"
#include "services/sync_remote.hpp"

namespace corvane::peers {

class LoopbackSyncRemote final : public SyncRemote {
 public:
  // `app` receives "auth-kicked" when the service ends the session (may be null).
  LoopbackSyncRemote(std::string base_url, AppHandle* app = nullptr);

  bool has_session() override;
  nlohmann::json get_json(const std::string& path_and_query) override;

  void set_signed_in(bool v) { signed_in_ = v; }
  // Makes has_session() fail as an unreadable auth.json does.
  void set_session_unreadable(bool v) { unreadable_ = v; }

 private:
  std::string host_;
  int port_ = 0;
  AppHandle* app_;
  std::atomic<bool> signed_in_{true};
  std::atomic<bool> unreadable_{false};
};

}  // namespace corvane::peers
