#include "services/notes/html_reader.hpp"

#include <utility>

#include "services/notes/unicode_text.hpp"

namespace corvane::notes {

namespace {

bool is_ascii_alnum(char32_t c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_void_element(std::string_view tag) {
  return tag == "br" || tag == "hr" || tag == "img" || tag == "meta" || tag == "link" || tag == "input";
}

class Cursor {
 public:
  explicit Cursor(HtmlReader& r) : r_(r) {}
  bool at_end() const { return r_.pos >= r_.input.size(); }
  char32_t peek() const { return decode_utf8_at(r_.input, r_.pos).value; }
  char32_t peek_next() const {
    std::size_t next = r_.pos + decode_utf8_at(r_.input, r_.pos).length;
    return next < r_.input.size() ? decode_utf8_at(r_.input, next).value : 0;
  }
  bool has_next() const { return r_.pos + decode_utf8_at(r_.input, r_.pos).length < r_.input.size(); }
  void advance() { r_.pos += decode_utf8_at(r_.input, r_.pos).length; }
  std::size_t pos() const { return r_.pos; }
  std::string_view slice(std::size_t from) const { return r_.input.substr(from, r_.pos - from); }

  // Rule T: the text up to the next "<", trimmed and with its white space collapsed.
  void read_text(std::vector<HtmlNode>& out) {
    std::size_t start = r_.pos;
    std::size_t lt = r_.input.find('<', start);
    r_.pos = lt == std::string_view::npos ? r_.input.size() : lt;
    const std::string_view raw = r_.input.substr(start, r_.pos - start);
    std::string text = collapse_white_space(raw);
    if (raw.empty()) return;
    if (is_unicode_white_space(decode_utf8_at(raw, 0).value)) r_.pending_space = true;
    if (!text.empty()) {
      HtmlNode node = HtmlNode::make_text(std::move(text));
      node.space_before = std::exchange(r_.pending_space, false);
      out.push_back(std::move(node));
    }
    // The last code point: step back over UTF-8 continuation bytes.
    std::size_t last = raw.size() - 1;
    while (last > 0 && (static_cast<unsigned char>(raw[last]) & 0xC0) == 0x80) --last;
    if (is_unicode_white_space(decode_utf8_at(raw, last).value)) r_.pending_space = true;
  }

  // Rule C: false when the comment is unterminated (the cursor stays on its "<").
  bool skip_comment() {
    if (r_.failed_comment_at == r_.pos) return false;
    std::size_t end = r_.input.find("-->", r_.pos);
    if (end == std::string_view::npos) {
      r_.failed_comment_at = r_.pos;
      return false;
    }
    r_.pos = end + 3;
    return true;
  }

  // Rule E up to the end of the start tag; `complete` tells whether the element takes no children.
  HtmlNode read_start_tag(bool& complete) {
    advance();  // "<"
    std::string tag;
    while (!at_end()) {
      char32_t c = peek();
      if (!is_ascii_alnum(c)) break;
      tag.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
      advance();
    }
    HtmlNode element = HtmlNode::make_element(std::move(tag));
    element.space_before = std::exchange(r_.pending_space, false);
    complete = false;
    while (!at_end() && peek() != '>') {
      while (!at_end() && is_unicode_white_space(peek())) advance();
      if (at_end()) break;
      char32_t c = peek();
      if (c == '/' && has_next() && peek_next() == '>') {
        advance();
        advance();
        complete = true;
        return element;
      }
      if (c == '>') break;
      if (c == '/') {  // a "/" that does not close the tag is skipped on its own
        advance();
        continue;
      }
      std::size_t name_start = pos();
      while (!at_end()) {
        char32_t n = peek();
        if (n == ' ' || n == '/' || n == '=' || n == '>') break;
        advance();
      }
      std::string name = to_lower_unicode(slice(name_start));
      while (!at_end() && peek() == ' ') advance();
      if (!at_end() && peek() == '=') {
        advance();
        while (!at_end() && (peek() == ' ' || peek() == '"' || peek() == '\'')) advance();
        std::size_t value_start = pos();
        while (!at_end()) {
          char32_t v = peek();
          if (v == ' ' || v == '"' || v == '\'' || v == '>') break;
          advance();
        }
        std::string value(slice(value_start));
        if (!at_end() && (peek() == '"' || peek() == '\'')) advance();
        element.attrs.emplace_back(std::move(name), std::move(value));
      } else if (!name.empty()) {
        element.attrs.emplace_back(std::move(name), std::string());
      }
    }
    if (!at_end() && peek() == '>') advance();
    if (is_void_element(element.tag)) complete = true;
    return element;
  }

  // Rule E step 6: consumes "</tag>" when it stands at the cursor.
  void take_closing_tag(const std::string& tag) {
    if (r_.input.size() - r_.pos < tag.size() + 3) return;
    std::string_view rest = r_.input.substr(r_.pos);
    if (rest.starts_with("</") && rest.substr(2, tag.size()) == tag && rest[2 + tag.size()] == '>')
      r_.pos += tag.size() + 3;
  }

 private:
  HtmlReader& r_;
};

}  // namespace

const std::string* HtmlNode::attr(std::string_view name) const {
  for (const auto& [k, v] : attrs)
    if (k == name) return &v;
  return nullptr;
}

HtmlNode::~HtmlNode() {
  if (children.empty()) return;
  std::vector<HtmlNode> pending = std::move(children);
  while (!pending.empty()) {
    HtmlNode node = std::move(pending.back());
    pending.pop_back();
    for (auto& child : node.children) pending.push_back(std::move(child));
    node.children.clear();  // emptied before `node` goes, so its destructor does not descend
  }
}

bool input_starts_with(const HtmlReader& reader, std::string_view text) {
  return reader.pos <= reader.input.size() && reader.input.substr(reader.pos).starts_with(text);
}

std::vector<HtmlNode> tokenize_html(HtmlReader& reader) {
  Cursor cur(reader);
  std::vector<HtmlNode> top;
  std::vector<HtmlNode> open;  // the elements whose children are being read, innermost last
  auto siblings = [&]() -> std::vector<HtmlNode>& { return open.empty() ? top : open.back().children; };
  // Ends the innermost level: its element takes its closing tag if it stands at the cursor and joins
  // its parent's children. False at the top level, where the reading stops.
  auto close_level = [&] {
    if (open.empty()) return false;
    HtmlNode element = std::move(open.back());
    open.pop_back();
    cur.take_closing_tag(element.tag);
    siblings().push_back(std::move(element));
    return true;
  };
  for (;;) {
    if (cur.at_end()) {
      if (!close_level()) break;
      continue;
    }
    if (cur.peek() != '<') {
      cur.read_text(siblings());
      continue;
    }
    if (cur.has_next() && cur.peek_next() == '/') {
      if (!close_level()) break;
      continue;
    }
    if (input_starts_with(reader, "<!--")) {
      if (cur.skip_comment()) continue;
      if (!close_level()) break;
      continue;
    }
    bool complete = false;
    HtmlNode element = cur.read_start_tag(complete);
    if (complete)
      siblings().push_back(std::move(element));
    else
      open.push_back(std::move(element));
  }
  return top;
}

}  // namespace corvane::notes
