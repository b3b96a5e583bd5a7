#pragma once
// A real tinyproxy on 127.0.0.1 for proxy tests: started with a private configuration on a free port,
// stopped (the one process started here) when the object goes away.

#include <sys/types.h>

#include <memory>
#include <string>

#include "support/test_support.hpp"

namespace corvane::support {

class Tinyproxy {
 public:
  // Nothing when the tinyproxy program is not installed or does not come up.
  static std::unique_ptr<Tinyproxy> start();
  ~Tinyproxy();
  Tinyproxy(const Tinyproxy&) = delete;
  Tinyproxy& operator=(const Tinyproxy&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:{port}"
  std::string url() const;

 private:
  Tinyproxy() = default;
  TempDir dir_;
  pid_t pid_ = -1;
  int port_ = -1;
};

// The path of the tinyproxy program, or empty when it is not installed.
std::string tinyproxy_program();

}  // namespace corvane::support
