/*
 * Holds answers in memory under random names until they are fetched, their page goes or their time
 * runs out. Ages are measured only against the times callers pass in, and no lock is taken, so
 * calls must not overlap between threads.
 */
#include "platform/long_answers.hpp"

#include "utils/crypto.hpp"
#include "utils/error.hpp"

namespace corvane {

std::string LongAnswers::keep(uint64_t page, std::string text, Clock::time_point now) {
  char raw[16];
  random_bytes(raw, sizeof raw);
  std::string name = crypto::hex_encode(std::string_view(raw, sizeof raw));
  answers_.insert_or_assign(name, Answer{page, std::move(text), now});
  return name;
}

std::optional<std::string> LongAnswers::take(std::string_view name) {
  auto it = answers_.find(std::string(name));
  if (it == answers_.end()) return std::nullopt;
  // The text is moved out before erase() destroys the entry holding it.
  std::string text = std::move(it->second.text);
  answers_.erase(it);
  return text;
}

void LongAnswers::drop_page(uint64_t page) {
  std::erase_if(answers_, [&](const auto& entry) { return entry.second.page == page; });
}

bool LongAnswers::expire(Clock::time_point now) {
  // The limit is inclusive: with 60 s kept, an answer made at 10 s goes at 70 s.
  std::erase_if(answers_, [&](const auto& entry) { return now - entry.second.made >= kept_; });
  return !answers_.empty();
}

std::size_t LongAnswers::count(uint64_t page) const {
  std::size_t n = 0;
  for (const auto& [name, answer] : answers_) n += answer.page == page;
  return n;
}

std::size_t LongAnswers::bytes() const {
  std::size_t n = 0;
  for (const auto& [name, answer] : answers_) n += answer.text.size();
  return n;
}

}  // namespace corvane
