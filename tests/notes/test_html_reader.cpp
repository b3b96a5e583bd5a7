// The forgiving HTML reader of the DOCX export.

#include <gtest/gtest.h>

#include <string>

#include "services/notes/html_reader.hpp"

namespace corvane::notes {
namespace {

// A compact picture of a node list: text as "t" quoted, elements as tag[attrs]{children}.
std::string show(const std::vector<HtmlNode>& nodes) {
  std::string out;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const auto& n = nodes[i];
    if (i) out += ",";
    if (n.is_text()) {
      out += "'" + n.text + "'";
      continue;
    }
    out += "<" + n.tag;
    // The equals sign is printed even when the value is empty, so "b=" is an attribute without a
    // value.
    for (const auto& [k, v] : n.attrs) out += " " + k + "=" + v;
    out += ">";
    // Recurses once per level, which suits the short inputs of the tables; the deep nesting test
    // walks its nodes in a loop instead.
    if (!n.children.empty()) out += "{" + show(n.children) + "}";
  }
  return out;
}

std::string read(std::string_view html) {
  HtmlReader reader(html);
  return show(tokenize_html(reader));
}

TEST(HtmlReader, ReadsByItsOwnRules) {
  // Several rows pin rules a browser does not follow. A closing tag that matches nothing open ends
  // the reading, so a stray one between x and y leaves just x. One that matches an outer element
  // also closes what is open inside it. A less-than sign starts a tag even before a space, so "a <
  // b" gives an element with an empty name and an attribute b.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {" \n\t ", ""},
      {"a  b\n\tc", "'a b c'"},
      {"x&amp;y", "'x&amp;y'"},
      {"a\u00A0\u3000b", "'a b'"},
      {"<P CLASS=X>hi</p>", "<p class=X>{'hi'}"},
      {"<p>hi</P>more", "<p>{'hi'}"},
      {"<b>x</i><p>y</p>", "<b>{'x'}"},
      {"<p><span>x</p>y", "<p>{<span>{'x'}},'y'"},
      {"<ul><li>a<li>b</ul>", "<ul>{<li>{'a',<li>{'b'}}}"},
      {"<!-- c -->x", "'x'"},
      {"a<!--x", "'a'"},
      {"<!-->x", "'x'"},
      {"<p>a<!--x</p>", "<p>{'a'}"},
      {"<br>x", "<br>,'x'"},
      {"<br></br>x", "<br>"},
      {"<p/>x", "<p>,'x'"},
      {"<img src=x/>", "<img src=x/>"},
      {R"(<img alt="two words">)", R"(<img alt=two words"=>)"},
      {R"(<p class="" id="x">)", R"(<p class=id= x"=>)"},
      {"a < b", "'a',< b=>"},
      {"a < b c>d", "'a',< b= c=>{'d'}"},
      {"text<a href=x", "'text',<a href=x>"},
      {"a <b>b</b> c", "'a',<b>{'b'},'c'"},
      {"<a / >x</a>", "<a>{'x'}"},
      {"<a/b>x</a>", "<a b=>{'x'}"},
      {"<!DOCTYPE html><p>x</p>", "< !doctype= html=>{<p>{'x'}}"},
      {"<DIV Data-X='1'>é</div >", "<div data-x=1>{'é'}"},
      {"<p>x</p >y", "<p>{'x'}"},
      {"<ÄB>x", "< äb=>{'x'}"},
      {"<a ÄÖ=1>", "<a äö=1>"},
      {"<p>a</p><p>b</p>", "<p>{'a'},<p>{'b'}"},
      {"<", "<>"},
      {"x</p>y", "'x'"},
  };
  for (const auto& [html, expected] : cases) EXPECT_EQ(read(html), expected) << html;
}

// Which nodes had white space right before them in the source: "^" marks them.
std::string spaces(const std::vector<HtmlNode>& nodes) {
  std::string out;
  for (const auto& n : nodes) {
    out += n.space_before ? "^" : "";
    out += n.is_text() ? n.text : "<" + n.tag + ">";
    if (!n.children.empty()) out += "{" + spaces(n.children) + "}";
    out += ";";
  }
  return out;
}

TEST(HtmlReader, NodesTellWhetherWhiteSpacePrecededThem) {
  // A space at the end of an element's text is credited to the node that follows, even outside the
  // element: in the fourth row it marks y. The ideographic space U+3000 counts as white space too.
  const std::pair<std::string, std::string> cases[] = {
      {"a <b>b</b> c", "a;^<b>{b;};^c;"},
      {"a<b>b</b>c", "a;<b>{b;};c;"},
      {" a", "^a;"},
      {"<b>x </b>y", "<b>{x;};^y;"},
      {"<i>x</i>\n<i> y</i>", "<i>{x;};^<i>{^y;};"},
      {"a<!-- c --> b", "a;^b;"},
      {"x\u3000<br>", "x;^<br>;"},
  };
  for (const auto& [html, expected] : cases) {
    HtmlReader reader(html);
    EXPECT_EQ(spaces(tokenize_html(reader)), expected) << html;
  }
}

TEST(HtmlReader, InputStartsWithComparesBytesFromTheCursor) {
  HtmlReader r("é<!--");
  EXPECT_FALSE(input_starts_with(r, "<!--"));
  r.pos = 2;  // after the two bytes of "é"
  EXPECT_TRUE(input_starts_with(r, "<!--"));
  // Longer than the four bytes left, so the comparison must answer false without reading past the
  // end.
  EXPECT_FALSE(input_starts_with(r, "<!---"));
  EXPECT_TRUE(input_starts_with(r, ""));
}

TEST(HtmlReader, DeepNestingReadsAndFreesWithoutRecursion) {
  constexpr int kDepth = 100000;
  std::string html;
  for (int i = 0; i < kDepth; ++i) html += "<div>";
  html += "core";
  for (int i = 0; i < kDepth; ++i) html += "</div>";
  html += "after";
  HtmlReader reader(html);
  auto nodes = tokenize_html(reader);
  // Two top-level nodes: the nested chain and the text after it, so every closing tag has found
  // its partner.
  ASSERT_EQ(nodes.size(), 2u);
  const HtmlNode* n = &nodes[0];
  int depth = 0;
  while (!n->is_text()) {
    // Must be fatal, because the next line takes children[0].
    ASSERT_EQ(n->children.size(), 1u);
    n = &n->children[0];
    ++depth;
  }
  EXPECT_EQ(depth, kDepth);
  EXPECT_EQ(n->text, "core");
  EXPECT_EQ(nodes[1].text, "after");

  // An unterminated comment deep inside ends every level, once.
  std::string open(kDepth * 5, ' ');
  // The opening tag is five characters long, so level i fills the bytes from i * 5; level 2 takes
  // 10 to 14.
  for (int i = 0; i < kDepth; ++i) open.replace(i * 5, 5, "<div>");
  open += "x<!-- never closed";
  HtmlReader r2(open);
  // The returned list is a temporary, so the whole chain is also freed in this statement.
  EXPECT_EQ(tokenize_html(r2).size(), 1u);
}

}  // namespace
}  // namespace corvane::notes
