#pragma once
// Levelled log records named by module path ("app_lib", "app_lib::services::backup_service").
// No sink is installed: records are dropped unless a sink is attached (tests attach a capturing one).

#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::log {

enum class Level { Error, Warn, Info, Debug };

struct Record {
  Level level;
  std::string target;
  std::string message;
  std::string file;
  int line = 0;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Record& r) = 0;
};

void attach_sink(std::shared_ptr<Sink> sink);
void detach_sink(const std::shared_ptr<Sink>& sink);

void write(Level level, std::string_view target, std::string message,
           std::source_location loc = std::source_location::current());

inline void error(std::string_view target, std::string message,
                  std::source_location loc = std::source_location::current()) {
  write(Level::Error, target, std::move(message), loc);
}
inline void warn(std::string_view target, std::string message,
                 std::source_location loc = std::source_location::current()) {
  write(Level::Warn, target, std::move(message), loc);
}
inline void info(std::string_view target, std::string message,
                 std::source_location loc = std::source_location::current()) {
  write(Level::Info, target, std::move(message), loc);
}
inline void debug(std::string_view target, std::string message,
                  std::source_location loc = std::source_location::current()) {
  write(Level::Debug, target, std::move(message), loc);
}

// Keeps every record while attached; for tests.
class CapturingSink : public Sink, public std::enable_shared_from_this<CapturingSink> {
 public:
  void write(const Record& r) override;
  std::vector<Record> records() const;
  bool contains(Level level, std::string_view message_part) const;

 private:
  mutable std::mutex mu_;
  std::vector<Record> records_;
};

// Attaches a capturing sink for the lifetime of the object.
class ScopedCapture {
 public:
  ScopedCapture();
  ~ScopedCapture();
  CapturingSink& sink() { return *sink_; }

 private:
  std::shared_ptr<CapturingSink> sink_;
};

// Writes records to stderr as text.
std::shared_ptr<Sink> stderr_sink();
// Attaches stderr_sink() when the environment variable CORVANE_LOG is set to anything but "" or "0":
// how the program and the tools show their diagnostics.
void attach_stderr_sink_if_asked();

}  // namespace corvane::log
