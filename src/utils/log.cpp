/*
 * Hands log records to a process-wide list of attached sinks. Writers hold the registry lock
 * shared and attaching or detaching takes it exclusively, so a sink's write must not attach or
 * detach sinks itself. The capturing sink keeps its records under a mutex of its own, because
 * several threads may write to it at once.
 */
#include "utils/log.hpp"

#include <cstdlib>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <shared_mutex>

namespace corvane::log {

namespace {

struct Registry {
  std::shared_mutex mu;
  std::vector<std::shared_ptr<Sink>> sinks;
  // Mirrors whether sinks is non-empty and changes only under the exclusive lock, so that write
  // can drop a record without locking or building it.
  std::atomic<bool> any{false};
};

Registry& registry() {
  static Registry r;
  return r;
}

const char* level_name(Level l) {
  switch (l) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
  }
  return "?";
}

// Formats records through spdlog so that the text sink gets timestamps and levels.
class StderrSink : public Sink {
 public:
  StderrSink()
      : logger_(
            std::make_shared<spdlog::logger>("corvane", std::make_shared<spdlog::sinks::stderr_sink_mt>())) {
    logger_->set_level(spdlog::level::trace);
  }
  void write(const Record& r) override {
    // Each record goes in at spdlog's info level; its own level is printed as part of the text.
    logger_->log(spdlog::level::info, "{} {} {}:{}: {}", level_name(r.level), r.target, r.file, r.line,
                 r.message);
  }

 private:
  std::shared_ptr<spdlog::logger> logger_;
};

}  // namespace

void attach_sink(std::shared_ptr<Sink> sink) {
  auto& r = registry();
  std::unique_lock lk(r.mu);
  r.sinks.push_back(std::move(sink));
  r.any = true;
}

void detach_sink(const std::shared_ptr<Sink>& sink) {
  auto& r = registry();
  std::unique_lock lk(r.mu);
  // Removes every entry of a sink attached more than once. The exclusive lock waits for writes
  // under way, so the sink gets no record after this returns.
  r.sinks.erase(std::remove(r.sinks.begin(), r.sinks.end(), sink), r.sinks.end());
  r.any = !r.sinks.empty();
}

void write(Level level, std::string_view target, std::string message, std::source_location loc) {
  auto& r = registry();
  // A relaxed read suffices: a record racing with an attach may be dropped, and the list itself is
  // read under the lock.
  if (!r.any.load(std::memory_order_relaxed)) return;
  Record rec{level, std::string(target), std::move(message), loc.file_name(), static_cast<int>(loc.line())};
  std::shared_lock lk(r.mu);
  for (auto& s : r.sinks) s->write(rec);
}

void CapturingSink::write(const Record& r) {
  std::lock_guard lk(mu_);
  records_.push_back(r);
}

std::vector<Record> CapturingSink::records() const {
  std::lock_guard lk(mu_);
  return records_;
}

bool CapturingSink::contains(Level level, std::string_view part) const {
  std::lock_guard lk(mu_);
  return std::any_of(records_.begin(), records_.end(), [&](const Record& r) {
    return r.level == level && r.message.find(part) != std::string::npos;
  });
}

ScopedCapture::ScopedCapture() : sink_(std::make_shared<CapturingSink>()) {
  attach_sink(sink_);
}
ScopedCapture::~ScopedCapture() {
  detach_sink(sink_);
}

std::shared_ptr<Sink> stderr_sink() {
  return std::make_shared<StderrSink>();
}

void attach_stderr_sink_if_asked() {
  const char* v = std::getenv("CORVANE_LOG");
  if (v && *v && std::string_view(v) != "0") attach_sink(stderr_sink());
}

}  // namespace corvane::log
