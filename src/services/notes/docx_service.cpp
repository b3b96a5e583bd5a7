#include "services/notes/docx_service.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <unordered_set>

#include "services/notes/docx_picture.hpp"
#include "services/notes/unicode_text.hpp"
#include "utils/crypto.hpp"
#include "utils/error.hpp"

namespace fs = std::filesystem;

namespace corvane::notes {

namespace {

// A stretch of sibling nodes still to render, with the context that applies to them.
struct Span {
  const HtmlNode* cur;
  const HtmlNode* end;
  RenderContext ctx;
};

Span span_of(const std::vector<HtmlNode>& nodes, const RenderContext& ctx) {
  return {nodes.data(), nodes.data() + nodes.size(), ctx};
}

// Visits the nodes of `first` and of every span `visit` pushes for a node's children, in document
// order, with an explicit stack instead of recursion.
template <class F>
void walk_spans(Span first, F&& visit) {
  std::vector<Span> stack{first};
  while (!stack.empty()) {
    Span& top = stack.back();
    if (top.cur == top.end) {
      stack.pop_back();
      continue;
    }
    const HtmlNode& n = *top.cur++;
    const RenderContext c = top.ctx;  // copied: a push may move `top`
    visit(n, c, stack);
  }
}

std::optional<std::uint32_t> left_indent(const RenderContext& ctx) {
  if (ctx.quote) return 720;
  if (ctx.in_list) return 360 + 720 * ctx.list_depth;
  return std::nullopt;
}

// Elements that lay out blocks of their own, and the picture, which takes a paragraph of its own in
// block context: they end a stretch of inline content.
bool is_block_tag(const std::string& tag) {
  static const std::unordered_set<std::string_view> kBlocks{
      "p",       "div",     "ul",         "ol",     "li",         "h1",      "h2",      "h3",     "h4",
      "h5",      "h6",      "pre",        "table",  "thead",      "tbody",   "tfoot",   "tr",     "td",
      "th",      "caption", "blockquote", "hr",     "img",        "section", "article", "header", "footer",
      "nav",     "aside",   "main",       "figure", "figcaption", "dl",      "dt",      "dd",     "details",
      "summary", "address", "fieldset",   "center", "html",       "body",    "head"};
  return kBlocks.contains(tag);
}

int heading_digit(const std::string& tag) {
  if (tag.size() == 2 && tag[0] == 'h' && tag[1] >= '1' && tag[1] <= '6') return tag[1] - '0';
  return 0;
}

DocxParagraph paragraph_of(DocxRun run, std::optional<std::uint32_t> indent = std::nullopt) {
  DocxParagraph p;
  p.runs.push_back(std::move(run));
  p.indent_left = indent;
  return p;
}

std::optional<DocxRun> link_run(const HtmlNode& a, const RenderContext& ctx) {
  std::string text = collect_link_text(a.children);
  if (text.empty()) return std::nullopt;
  DocxRun r;
  r.text = std::move(text);
  r.color = "0563C1";
  r.underline_single = true;
  r.bold = ctx.bold;
  r.italic = ctx.italic;
  return r;
}

DocxRun code_block_run(const std::string& text) {
  DocxRun r;
  r.text = text;
  r.font = "Consolas";
  r.size = 20;
  r.shading = DocxShading{"clear", "F5F5F5", "FFFFFF"};
  return r;
}

}  // namespace

std::string percent_decode_key(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  auto hex = [](char32_t c) -> int {
    if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
    return -1;
  };
  for (std::size_t i = 0; i < key.size();) {
    auto cp = decode_utf8_at(key, i);
    if (cp.value == '%') {
      // The next two code points read as a hexadecimal number from 0 to FF ("+A" reads as 0A).
      std::size_t j = i + 1;
      if (j < key.size()) {
        auto c1 = decode_utf8_at(key, j);
        if (j + c1.length < key.size()) {
          auto c2 = decode_utf8_at(key, j + c1.length);
          int h1 = c1.value == '+' ? 0 : hex(c1.value), h2 = hex(c2.value);
          if (h1 >= 0 && h2 >= 0) {
            append_utf8(out, static_cast<char32_t>(h1 * 16 + h2));
            i = j + c1.length + c2.length;
            continue;
          }
        }
      }
    }
    out.append(key.substr(i, cp.length));
    i += cp.length;
  }
  return out;
}

std::optional<std::string> ImageLookup::embed_image(const std::string& src) {
  if (images_.empty()) return std::nullopt;
  const std::string* value = nullptr;
  if (auto it = images_.find(src); it != images_.end()) {
    value = &it->second;
  } else {
    if (!decoded_keys_) {
      decoded_keys_.emplace();
      for (const auto& [key, v] : images_) decoded_keys_->try_emplace(percent_decode_key(key), &v);
    }
    auto d = decoded_keys_->find(src);
    if (d == decoded_keys_->end()) return std::nullopt;
    value = d->second;
  }
  std::string_view data = *value;
  if (auto comma = data.find(','); comma != std::string_view::npos) data = data.substr(comma + 1);
  try {
    return crypto::base64_decode(data);
  } catch (const crypto::DecodeError&) {
    return std::nullopt;
  }
}

DocxRun make_text_run(const std::string& text, const RenderContext& ctx) {
  DocxRun r;
  r.text = text;
  r.bold = ctx.bold;
  r.italic = ctx.italic;
  r.strike = ctx.strike;
  if (ctx.code || ctx.pre) {
    r.font = "Consolas";
    r.size = 20;
  }
  if (ctx.pre) r.shading = DocxShading{"clear", "F5F5F5", "FFFFFF"};
  if (ctx.quote) r.color = "666666";
  return r;
}

std::string collect_link_text(const std::vector<HtmlNode>& nodes) {
  std::string joined;
  walk_spans(span_of(nodes, {}), [&](const HtmlNode& n, const RenderContext&, std::vector<Span>& stack) {
    if (n.is_text())
      joined += n.text;
    else if (!n.children.empty())
      stack.push_back(span_of(n.children, {}));
  });
  return collapse_white_space(joined);
}

std::optional<DocxRun> DocxRenderer::picture_run(const HtmlNode& img) {
  const std::string* src = img.attr("src");
  auto bytes = images_.embed_image(src ? *src : std::string());
  if (!bytes) return std::nullopt;
  picture_bytes_.push_back(std::make_unique<std::string>(std::move(*bytes)));
  PictureSize size = probe_picture(*picture_bytes_.back());
  DocxPicture pic;
  pic.source = picture_bytes_.back().get();
  pic.width = size.width;
  pic.height = size.height;
  doc_.pictures.push_back(std::move(pic));
  DocxRun r;
  r.picture = static_cast<int>(doc_.pictures.size() - 1);
  return r;
}

void DocxRenderer::render_blocks(const std::vector<HtmlNode>& nodes, const RenderContext& ctx,
                                 std::vector<DocxItem>& items) {
  // Each task renders a stretch of siblings; a code block's items are a stretch of their own, and an
  // empty paragraph that follows an element is a task placed under the element's children.
  enum class Kind { Blocks, PreItems, EmptyParagraph, EndItem };
  struct Task {
    Kind kind;
    Span span;
  };
  std::vector<Task> stack{{Kind::Blocks, span_of(nodes, ctx)}};
  auto empty_paragraph = [] { return Task{Kind::EmptyParagraph, {nullptr, nullptr, {}}}; };
  while (!stack.empty()) {
    Task& top = stack.back();
    if (top.kind == Kind::EmptyParagraph) {
      items.emplace_back(DocxParagraph{});
      stack.pop_back();
      continue;
    }
    if (top.kind == Kind::EndItem) {
      // A bullet that got no content of its item stays alone: what follows the item is no part of it.
      open_bullet_.reset();
      stack.pop_back();
      continue;
    }
    if (top.span.cur == top.span.end) {
      stack.pop_back();
      continue;
    }
    const HtmlNode& n = *top.span.cur++;
    const RenderContext c = top.span.ctx;  // copied: pushing below may move `top`
    if (top.kind == Kind::PreItems) {
      if (n.is_text()) {
        items.emplace_back(paragraph_of(code_block_run(n.text)));
      } else {
        RenderContext inner = c;
        inner.pre = true;
        stack.push_back({Kind::Blocks, span_of(n.children, inner)});
      }
      continue;
    }
    if (n.is_text() || is_inline(n)) {
      // The node and its inline siblings after it: one paragraph of runs.
      const HtmlNode* first = top.span.cur - 1;
      while (top.span.cur != top.span.end && (top.span.cur->is_text() || is_inline(*top.span.cur)))
        ++top.span.cur;
      const HtmlNode* last = top.span.cur;
      DocxParagraph p;
      render_inline_range(first, last, c, p.runs);
      if (p.runs.empty()) continue;
      if (std::all_of(p.runs.begin(), p.runs.end(), [](const DocxRun& r) { return r.text_wrapping_break; })) {
        // Line breaks alone between blocks: an empty paragraph each.
        for (std::size_t i = 0; i < p.runs.size(); ++i) items.emplace_back(DocxParagraph{});
        continue;
      }
      p.indent_left = left_indent(c);
      if (open_bullet_ && *open_bullet_ + 1 == items.size()) {
        // The list item's first content joins its bullet.
        auto& bullet = std::get<DocxParagraph>(items.back());
        bullet.indent_left = p.indent_left;
        for (auto& r : p.runs) bullet.runs.push_back(std::move(r));
        open_bullet_.reset();
        continue;
      }
      items.emplace_back(std::move(p));
      continue;
    }
    const std::string& tag = n.tag;
    RenderContext inner = c;
    if (tag == "a") {
      if (auto run = link_run(n, c)) items.emplace_back(paragraph_of(std::move(*run)));
    } else if (tag == "b" || tag == "strong" || tag == "i" || tag == "em" || tag == "s" || tag == "del" ||
               tag == "strike") {
      if (tag == "b" || tag == "strong")
        inner.bold = true;
      else if (tag == "i" || tag == "em")
        inner.italic = true;
      else
        inner.strike = true;
      stack.push_back({Kind::Blocks, span_of(n.children, inner)});
    } else if (int level = heading_digit(tag)) {
      inner.heading_level = static_cast<std::uint32_t>(level);
      render_inline_paragraph(n.children, inner, items);
      items.emplace_back(DocxParagraph{});
    } else if (tag == "ul" || tag == "ol") {
      inner.in_list = true;
      inner.list_depth += 1;
      stack.push_back({Kind::Blocks, span_of(n.children, inner)});
    } else if (tag == "li") {
      DocxRun bullet;
      bullet.text = "\xE2\x80\xA2 ";
      items.emplace_back(paragraph_of(std::move(bullet)));
      open_bullet_ = items.size() - 1;
      stack.push_back({Kind::EndItem, {nullptr, nullptr, {}}});
      stack.push_back({Kind::Blocks, span_of(n.children, c)});
    } else if (tag == "hr" || tag == "br") {
      items.emplace_back(DocxParagraph{});
    } else if (tag == "pre") {
      stack.push_back(empty_paragraph());
      std::vector<const HtmlNode*> codes;
      for (const auto& child : n.children)
        if (child.is_element("code")) codes.push_back(&child);
      if (codes.empty()) {
        stack.push_back({Kind::PreItems, span_of(n.children, c)});
      } else {
        for (auto it = codes.rbegin(); it != codes.rend(); ++it)
          stack.push_back({Kind::PreItems, span_of((*it)->children, c)});
      }
    } else if (tag == "img") {
      if (auto run = picture_run(n)) {
        items.emplace_back(paragraph_of(std::move(*run)));
      } else if (const std::string* alt = n.attr("alt"); alt && !alt->empty()) {
        DocxRun r;
        r.text = "[\xE5\x9B\xBE\xE7\x89\x87: " + *alt + "]";
        r.italic = true;
        r.color = "999999";
        items.emplace_back(paragraph_of(std::move(r)));
      }
    } else if (tag == "code") {
      if (!c.pre) {
        inner.code = true;
        inner.pre = false;
      }
      stack.push_back({Kind::Blocks, span_of(n.children, inner)});
    } else if (tag == "table") {
      if (auto table = render_table(n.children, c)) items.emplace_back(std::move(*table));
    } else if (tag == "blockquote") {
      inner.quote = true;
      stack.push_back(empty_paragraph());
      stack.push_back({Kind::Blocks, span_of(n.children, inner)});
    } else {
      stack.push_back({Kind::Blocks, span_of(n.children, c)});
    }
  }
}

void DocxRenderer::render_inline(const std::vector<HtmlNode>& nodes, const RenderContext& ctx,
                                 std::vector<DocxRun>& runs) {
  render_inline_range(nodes.data(), nodes.data() + nodes.size(), ctx, runs);
}

void DocxRenderer::render_inline_range(const HtmlNode* begin, const HtmlNode* end, const RenderContext& ctx,
                                       std::vector<DocxRun>& runs) {
  const std::size_t base = runs.size();
  // White space of the source between two pieces of text becomes one space in front of the second.
  bool gap = false;
  auto add_text_run = [&](DocxRun run) {
    if (gap && runs.size() > base && !runs.back().text_wrapping_break) {
      // The space ends the text before it, unless that one is underlined (a link).
      DocxRun& prev = runs.back();
      if (!prev.text.empty() && !prev.underline_single)
        prev.text += ' ';
      else
        run.text.insert(0, 1, ' ');
    }
    gap = false;
    runs.push_back(std::move(run));
  };
  walk_spans(Span{begin, end, ctx}, [&](const HtmlNode& n, const RenderContext& c, std::vector<Span>& stack) {
    if (n.space_before) gap = true;
    if (n.is_text()) {
      add_text_run(make_text_run(n.text, c));
      return;
    }
    const std::string& tag = n.tag;
    RenderContext inner = c;
    if (tag == "a") {
      if (auto run = link_run(n, c)) add_text_run(std::move(*run));
    } else if (tag == "br") {
      DocxRun r;
      r.text_wrapping_break = true;
      runs.push_back(std::move(r));
    } else if (tag == "img") {
      if (auto run = picture_run(n)) runs.push_back(std::move(*run));
    } else {
      if (tag == "b" || tag == "strong") inner.bold = true;
      if (tag == "i" || tag == "em") inner.italic = true;
      if (tag == "s" || tag == "del" || tag == "strike") inner.strike = true;
      if (tag == "code") inner.code = true;
      stack.push_back(span_of(n.children, inner));
    }
  });
}

void DocxRenderer::render_inline_paragraph(const std::vector<HtmlNode>& nodes, const RenderContext& ctx,
                                           std::vector<DocxItem>& items) {
  static constexpr std::uint32_t kHeadingSizes[] = {0, 48, 40, 32, 28, 24, 22};
  DocxParagraph p;
  render_inline(nodes, ctx, p.runs);
  if (p.runs.empty()) return;
  if (ctx.heading_level >= 1 && ctx.heading_level <= 6) {
    p.mark_size = kHeadingSizes[ctx.heading_level];
    p.mark_bold = true;
    // Word draws text by its runs' properties, not the paragraph mark's: the heading's text carries its
    // size and bold too (code keeps its own size).
    for (DocxRun& r : p.runs) {
      if (r.picture >= 0 || r.text_wrapping_break) continue;
      r.bold = true;
      if (r.size == 0) r.size = p.mark_size;
    }
  }
  p.indent_left = left_indent(ctx);
  items.emplace_back(std::move(p));
}

std::optional<DocxTable> DocxRenderer::render_table(const std::vector<HtmlNode>& children,
                                                    const RenderContext& ctx) {
  // The rows: those directly in the table and those of its head, bodies and foot, in document order.
  std::vector<const HtmlNode*> rows;
  for (const auto& child : children) {
    if (child.is_element("tr")) {
      rows.push_back(&child);
    } else if (child.is_element("thead") || child.is_element("tbody") || child.is_element("tfoot")) {
      for (const auto& tr : child.children)
        if (tr.is_element("tr")) rows.push_back(&tr);
    }
  }
  DocxTable table;
  for (const HtmlNode* row : rows) {
    const HtmlNode& tr = *row;
    std::vector<DocxParagraph> cells;
    for (const auto& cell : tr.children) {
      if (!cell.is_element("td") && !cell.is_element("th")) continue;
      DocxParagraph p;
      render_inline(cell.children, ctx, p.runs);
      if (!p.runs.empty() && cell.tag == "th") p.mark_bold = true;
      cells.push_back(std::move(p));
    }
    if (!cells.empty()) table.rows.push_back(std::move(cells));
  }
  if (table.rows.empty()) return std::nullopt;
  return table;
}

bool DocxRenderer::is_inline(const HtmlNode& root) {
  if (root.is_text()) return true;
  if (is_block_tag(root.tag)) return false;
  if (auto it = holds_block_.find(&root); it != holds_block_.end()) return !it->second;
  // Post-order over the element's inline-kind descendants, with an explicit stack; each answer is kept.
  struct Frame {
    const HtmlNode* node;
    std::size_t next = 0;
    bool block = false;
  };
  std::vector<Frame> stack{{&root}};
  bool block = false;
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next < f.node->children.size()) {
      const HtmlNode& child = f.node->children[f.next++];
      if (child.is_text()) continue;
      if (is_block_tag(child.tag)) {
        f.block = true;
      } else if (auto it = holds_block_.find(&child); it != holds_block_.end()) {
        f.block = f.block || it->second;
      } else {
        stack.push_back({&child});
      }
      continue;
    }
    const Frame done = f;
    stack.pop_back();
    holds_block_[done.node] = done.block;
    if (stack.empty())
      block = done.block;
    else
      stack.back().block = stack.back().block || done.block;
  }
  return !block;
}

fs::path write_target(const fs::path& path) {
  fs::path target = path;
  for (int hops = 0;; ++hops) {
    std::error_code ec;
    const auto st = fs::symlink_status(target, ec);
    if (ec || !fs::is_symlink(st)) return target;
    if (hops == 40)
      throw fs::filesystem_error("cannot follow the link", path,
                                 std::make_error_code(std::errc::too_many_symbolic_link_levels));
    fs::path next = fs::read_symlink(target);
    target = next.is_absolute() ? next : target.parent_path() / next;
  }
}

std::optional<std::string> export_docx(const std::string& html, const fs::path& path, const ImageMap& images,
                                       bool parallel_pictures) {
  DocxRenderer renderer(images);
  {
    HtmlReader reader(html);
    std::vector<HtmlNode> nodes = tokenize_html(reader);
    renderer.render_blocks(nodes, RenderContext{}, renderer.document().items);
  }
  DocxDocument& doc = renderer.document();
  encode_pictures(doc, parallel_pictures);
  auto parts = docx_parts(doc);
  doc.items.clear();

  // Written beside the target and renamed over it, so a failure leaves an existing file as it was. A
  // symbolic link is followed, so the file it names gets the document and the link stays; the document
  // keeps the mode of the file it replaces, and a new one gets the usual mode (0666 less the umask). A
  // file the user may not write is refused, not replaced; one in a folder where nothing can be made
  // beside it is written in place.
  fs::path target;
  try {
    target = write_target(path);
  } catch (const fs::filesystem_error& e) {
    return "Failed to write file: " + io_error(e.code()).message;
  }
  auto os_failure = [](int err) {
    return "Failed to write file: " + io_error(std::error_code(err, std::generic_category())).message;
  };
  std::optional<mode_t> keep_mode;
  if (struct stat st{}; ::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    keep_mode = st.st_mode & 07777;
    // Opened for writing only to learn whether this user may (modes, ACLs, a read-only mount); nothing
    // is written through it.
    const int probe = ::open(target.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (probe < 0) return os_failure(errno);
    ::close(probe);
  }
  fs::path tmp = target;
  tmp += ".part-" + random_alnum_string(8);
  std::error_code ec;
  auto fail = [&](const std::string& text) {
    fs::remove(tmp, ec);
    return std::optional<std::string>("Failed to write file: " + text);
  };
  auto package_failure = [](const DocxPackageError& e) {
    return std::string(e.building ? "Failed to build docx: " : "Failed to write file: ") + e.what();
  };
  // Created here so that the system applies the umask (and a folder's default ACL) to a new file; a
  // replacement starts private and takes the old file's mode once it is complete.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, keep_mode ? 0600 : 0666);
  if (fd < 0) {
    const int err = errno;
    if (!keep_mode || (err != EACCES && err != EPERM)) return os_failure(err);
    // Nothing can be made in the folder, but the file itself may be written: emptied and written.
    try {
      write_docx_package(target, parts);
    } catch (const DocxPackageError& e) {
      return package_failure(e);
    }
    return std::nullopt;
  }
  ::close(fd);
  try {
    write_docx_package(tmp, parts);
  } catch (const DocxPackageError& e) {
    fs::remove(tmp, ec);
    return package_failure(e);
  }
  if (keep_mode && ::chmod(tmp.c_str(), *keep_mode) != 0)
    return fail(io_error(std::error_code(errno, std::generic_category())).message);
  fs::rename(tmp, target, ec);
  if (ec) return fail(io_error(ec).message);
  return std::nullopt;
}

}  // namespace corvane::notes
