#pragma once
// Long answers waiting for their page to fetch them. An answer of a call that is too long to hand over
// as a message is kept under a one-time name that the page fetches once. It is let go when fetched,
// when the page that asked for it goes (a reload, another page, a web process that ended), and when it
// has not been fetched within the time kept.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace corvane {

class LongAnswers {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LongAnswers(Clock::duration kept) : kept_(kept) {}

  // Keeps `text` for the page `page` (a number the caller gives each page it loads); the name it is
  // kept under.
  std::string keep(uint64_t page, std::string text, Clock::time_point now);
  // The answer kept under `name`, once.
  std::optional<std::string> take(std::string_view name);
  // Lets go of every answer kept for `page`.
  void drop_page(uint64_t page);
  // Lets go of the answers kept longer than the time kept; whether any are left.
  bool expire(Clock::time_point now);

  std::size_t count() const { return answers_.size(); }
  std::size_t count(uint64_t page) const;
  std::size_t bytes() const;

 private:
  struct Answer {
    uint64_t page;
    std::string text;
    Clock::time_point made;
  };
  Clock::duration kept_;
  std::unordered_map<std::string, Answer> answers_;
};

}  // namespace corvane
