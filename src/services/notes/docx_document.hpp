#pragma once
// Our WordprocessingML writer: paragraphs, runs, tables and inline pictures, packed as a DOCX file.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace corvane::notes {

struct DocxShading {
  std::string val = "clear";
  std::string color = "auto";
  std::string fill = "FFFFFF";
};

struct DocxRun {
  std::string text;
  bool bold = false;
  bool italic = false;
  bool strike = false;
  bool underline_single = false;
  std::string color;       // RRGGBB, empty for none
  std::string font;        // ascii and hAnsi slots, empty for none
  std::uint32_t size = 0;  // half-points, 0 for none
  std::optional<DocxShading> shading;
  bool text_wrapping_break = false;
  int picture = -1;  // index into DocxDocument::pictures
};

struct DocxParagraph {
  std::vector<DocxRun> runs;
  std::optional<std::uint32_t> indent_left;  // twentieths of a point
  std::uint32_t mark_size = 0;               // paragraph mark's run properties
  bool mark_bold = false;
};

struct DocxTable {
  std::vector<std::vector<DocxParagraph>> rows;  // one paragraph per cell
};

using DocxItem = std::variant<DocxParagraph, DocxTable>;

struct DocxPicture {
  const std::string* source = nullptr;  // the image bytes as given (owned by the caller)
  std::uint32_t width = 0, height = 0;  // pixels
  std::string png;                      // filled by encode_pictures
};

struct DocxDocument {
  std::vector<DocxItem> items;
  std::vector<DocxPicture> pictures;
};

// Decodes every picture and stores it as PNG; on the TBB pool when `parallel`. Throws PictureError.
void encode_pictures(DocxDocument& doc, bool parallel = true);

// The package parts by name, in package order. The pictures' PNG bytes move into the parts.
std::vector<std::pair<std::string, std::string>> docx_parts(DocxDocument& doc);

// word/document.xml alone.
std::string docx_document_xml(const DocxDocument& doc);

// Thrown by write_docx_package: `building` tells a fault of the package from one of the file.
struct DocxPackageError : std::runtime_error {
  DocxPackageError(bool building, const std::string& text) : std::runtime_error(text), building(building) {}
  bool building;
};

// Writes the parts as a zip package (deflate; pictures stored) to `tmp`.
void write_docx_package(const std::filesystem::path& tmp,
                        const std::vector<std::pair<std::string, std::string>>& entries);

}  // namespace corvane::notes
