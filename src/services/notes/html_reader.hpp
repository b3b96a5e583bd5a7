#pragma once
// The forgiving HTML reader of the DOCX export: a small reader with fixed rules of its own (no
// document structure, no implied elements, no character references). It accepts any text. Reading,
// and freeing the tree, use explicit stacks, so any nesting depth works.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::notes {

struct HtmlNode {
  enum class Kind { Text, Element };
  Kind kind = Kind::Text;
  std::string text;  // text nodes: words joined by single spaces
  std::string tag;   // elements: ASCII letters and digits, lower-cased, possibly empty
  std::vector<std::pair<std::string, std::string>> attrs;
  std::vector<HtmlNode> children;
  // White space stood right before this node in the source (the edge of a text, or a stretch of white
  // space only); the words of a text keep no edge spaces, so this is what tells "a <b>b</b>" from
  // "a<b>b</b>" when runs of one paragraph are joined.
  bool space_before = false;

  static HtmlNode make_text(std::string text) {
    HtmlNode n;
    n.text = std::move(text);
    return n;
  }
  static HtmlNode make_element(std::string tag) {
    HtmlNode n;
    n.kind = Kind::Element;
    n.tag = std::move(tag);
    return n;
  }
  bool is_text() const { return kind == Kind::Text; }
  bool is_element(std::string_view name) const { return kind == Kind::Element && tag == name; }
  // The value of the first attribute with this name, if any.
  const std::string* attr(std::string_view name) const;

  HtmlNode() = default;
  HtmlNode(HtmlNode&&) noexcept = default;
  HtmlNode& operator=(HtmlNode&&) noexcept = default;
  HtmlNode(const HtmlNode&) = delete;
  HtmlNode& operator=(const HtmlNode&) = delete;
  ~HtmlNode();  // frees deep trees without recursion
};

// The reading state: the input and a cursor (a byte offset that always sits on a code point start).
struct HtmlReader {
  explicit HtmlReader(std::string_view input) : input(input) {}
  std::string_view input;
  std::size_t pos = 0;
  std::size_t failed_comment_at = std::string_view::npos;  // a "<!--" known to be unterminated
  bool pending_space = false;  // the last text read ended in white space; the next node takes it
};

// Reads sibling nodes from the cursor until the end of the input, a closing tag that no open element
// takes, or an unterminated comment.
std::vector<HtmlNode> tokenize_html(HtmlReader& reader);
// Whether the unread input begins with `text` (byte-exact). The cursor does not move.
bool input_starts_with(const HtmlReader& reader, std::string_view text);

}  // namespace corvane::notes
