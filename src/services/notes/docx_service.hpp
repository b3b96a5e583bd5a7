#pragma once
// The HTML-to-DOCX export of notes: the reader's tree rendered into paragraphs, runs and tables with
// fixed styles, packed and written beside the target (the file a symbolic link names), then renamed
// over it with the target's mode.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "services/notes/docx_document.hpp"
#include "services/notes/html_reader.hpp"

namespace corvane::notes {

using ImageMap = std::map<std::string, std::string>;

struct RenderContext {
  std::uint32_t heading_level = 0;
  std::uint32_t list_depth = 0;
  bool in_list = false;
  bool bold = false;
  bool italic = false;
  bool strike = false;
  bool code = false;
  bool quote = false;
  bool pre = false;
};

// The note's images by src. Lookups by a percent-decoded key use a map built on first need.
class ImageLookup {
 public:
  explicit ImageLookup(const ImageMap& images) : images_(images) {}
  // The decoded bytes of the image `src` names, or nothing.
  std::optional<std::string> embed_image(const std::string& src);

 private:
  const ImageMap& images_;
  std::optional<std::unordered_map<std::string, const std::string*>> decoded_keys_;
};

// A key with its "%XX" escapes turned into the code points U+0000 to U+00FF.
std::string percent_decode_key(std::string_view key);

// Appends to a document; pictures are sized at once and encoded later (encode_pictures).
class DocxRenderer {
 public:
  explicit DocxRenderer(const ImageMap& images) : images_(images) {}

  void render_blocks(const std::vector<HtmlNode>& nodes, const RenderContext& ctx,
                     std::vector<DocxItem>& items);
  void render_inline(const std::vector<HtmlNode>& nodes, const RenderContext& ctx,
                     std::vector<DocxRun>& runs);
  void render_inline_paragraph(const std::vector<HtmlNode>& nodes, const RenderContext& ctx,
                               std::vector<DocxItem>& items);
  std::optional<DocxTable> render_table(const std::vector<HtmlNode>& children, const RenderContext& ctx);

  DocxDocument& document() { return doc_; }

 private:
  std::optional<DocxRun> picture_run(const HtmlNode& img);
  void render_inline_range(const HtmlNode* begin, const HtmlNode* end, const RenderContext& ctx,
                           std::vector<DocxRun>& runs);
  // Whether a node in block context belongs to a stretch of inline content: a text, or an element of
  // an inline kind with nothing of a block kind inside it.
  bool is_inline(const HtmlNode& n);

  ImageLookup images_;
  DocxDocument doc_;
  std::vector<std::unique_ptr<std::string>> picture_bytes_;
  // Inline-kind elements known to hold a block-kind element somewhere inside.
  std::unordered_map<const HtmlNode*, bool> holds_block_;
  // The item index of a list item's bullet paragraph that its first stretch of inline content joins.
  std::optional<std::size_t> open_bullet_;
};

DocxRun make_text_run(const std::string& text, const RenderContext& ctx);
std::string collect_link_text(const std::vector<HtmlNode>& nodes);

// The path a write to `path` lands on: symbolic links followed to the file they name (which need not
// exist yet). Throws std::filesystem::filesystem_error when a link cannot be read or they loop.
std::filesystem::path write_target(const std::filesystem::path& path);

// Reads, renders, packs and writes the document. Returns the failure message of a packing or writing
// fault; throws PictureError when a picture cannot be decoded (nothing is written then).
std::optional<std::string> export_docx(const std::string& html, const std::filesystem::path& path,
                                       const ImageMap& images, bool parallel_pictures = true);

}  // namespace corvane::notes
