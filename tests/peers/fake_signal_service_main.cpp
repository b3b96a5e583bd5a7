// The fake signal service as a program, for trying the app by hand against loopback:
//   fake-signal-service [email [password]]
// It prints its base URL (put it into the settings' api_base_url), signs the given user in when a
// browser sign-in page is opened, and serves until standard input closes or the process is stopped.

#include <iostream>
#include <string>

#include "peers/fake_signal_service.hpp"

int main(int argc, char** argv) {
  using corvane::peers::FakeSignalService;
  const std::string email = argc > 1 ? argv[1] : "demo@example.com";
  const std::string password = argc > 2 ? argv[2] : "demo-password";
  FakeSignalService::Options options;
  options.auto_complete_email = email;
  FakeSignalService service(options);
  corvane::peers::FakeUser user;
  user.id = 1;
  user.email = email;
  user.name = "Demo";
  user.password = password;
  service.add_user(user);
  std::cout << service.base_url() << std::endl;
  std::cerr << "user " << email << " / " << password << "; close standard input to stop" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
