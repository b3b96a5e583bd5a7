/*
 * Turns a DocxDocument into the bytes of a DOCX file by appending XML to strings and packing them
 * as zip entries. The calls have an order: encode_pictures fills each picture's PNG, docx_parts
 * builds the named parts and moves those bytes out, and write_docx_package stores the parts.
 * Inside the body, items become paragraphs or tables, and both end in the same paragraph writer. A
 * picture is known by its index throughout, and the number index + 1 ties its drawing, its
 * relationship and its media part together.
 */
#include "services/notes/docx_document.hpp"

#include <fcntl.h>
#include <tbb/parallel_for.h>
#include <unistd.h>

#include <ctime>

#include "services/notes/docx_picture.hpp"
#include "services/notes/unicode_text.hpp"
#include "utils/error.hpp"
#include "utils/zip.hpp"

namespace corvane::notes {

namespace {

// English Metric Units: 914400 to the inch at 96 pixels to the inch gives 9525, so 100 pixels
// become 952500. The 64-bit type keeps the product of a 32-bit pixel count from overflowing.
constexpr std::uint64_t kEmuPerPixel = 9525;

// Appends text as XML character data: markup characters escaped, characters XML 1.0 forbids dropped,
// bytes that are not UTF-8 replaced by U+FFFD.
void append_escaped(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '&':
          out += "&amp;";
          break;
        case '<':
          out += "&lt;";
          break;
        case '>':
          out += "&gt;";
          break;
        case '"':
          out += "&quot;";
          break;
        default:
          // Tab, LF and CR are the only characters below 0x20 that XML 1.0 allows; one other
          // control character would make the whole part unreadable.
          if (c >= 0x20 || c == '\t' || c == '\n' || c == '\r') out.push_back(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    auto cp = decode_utf8_at(text, i);
    // A genuine U+FFFD takes three bytes in UTF-8, so this value with length 1 can only mean a
    // byte that did not decode. U+FFFE and U+FFFF do decode but are no XML characters, so they are
    // skipped below.
    if (cp.value == 0xFFFD && cp.length == 1) {
      out += "\xEF\xBF\xBD";
    } else if (cp.value != 0xFFFE && cp.value != 0xFFFF) {
      out.append(text.substr(i, cp.length));
    }
    i += cp.length;
  }
}

// Collects the properties in `p` first, so that a plain run gets no w:rPr at all. The elements
// follow the schema's sequence, which a new one must respect. Font, color and shading strings
// enter the attributes unescaped and so must hold no markup characters.
void append_run_properties(std::string& x, const DocxRun& r) {
  std::string p;
  if (!r.font.empty()) p += "<w:rFonts w:ascii=\"" + r.font + "\" w:hAnsi=\"" + r.font + "\"/>";
  // The Cs twins (bCs, iCs, szCs) repeat a property for complex scripts such as Arabic, which
  // ignore the plain one.
  if (r.bold) p += "<w:b/><w:bCs/>";
  if (r.italic) p += "<w:i/><w:iCs/>";
  if (r.strike) p += "<w:strike/>";
  if (!r.color.empty()) p += "<w:color w:val=\"" + r.color + "\"/>";
  if (r.size)
    p += "<w:sz w:val=\"" + std::to_string(r.size) + "\"/><w:szCs w:val=\"" + std::to_string(r.size) + "\"/>";
  if (r.underline_single) p += "<w:u w:val=\"single\"/>";
  if (r.shading)
    p += "<w:shd w:val=\"" + r.shading->val + "\" w:color=\"" + r.shading->color + "\" w:fill=\"" +
         r.shading->fill + "\"/>";
  if (!p.empty()) x += "<w:rPr>" + p + "</w:rPr>";
}

// `index` counts from 0 and the written ids from 1: index 0 refers to rIdImage1, which docx_parts
// must declare under the same name. The size is written twice, as the space kept in the line and
// as the drawn shape, and both must agree.
void append_picture(std::string& x, const DocxPicture& pic, int index) {
  std::string cx = std::to_string(pic.width * kEmuPerPixel), cy = std::to_string(pic.height * kEmuPerPixel);
  std::string id = std::to_string(index + 1);
  x += "<w:drawing><wp:inline distT=\"0\" distB=\"0\" distL=\"0\" distR=\"0\"><wp:extent cx=\"" + cx +
       "\" cy=\"" + cy + "\"/><wp:docPr id=\"" + id + "\" name=\"Picture " + id +
       "\"/><wp:cNvGraphicFramePr><a:graphicFrameLocks noChangeAspect=\"1\"/></wp:cNvGraphicFramePr>"
       "<a:graphic><a:graphicData uri=\"http://schemas.openxmlformats.org/drawingml/2006/picture\"><pic:pic>"
       "<pic:nvPicPr><pic:cNvPr id=\"" +
       id + "\" name=\"image" + id +
       ".png\"/><pic:cNvPicPr/></pic:nvPicPr>"
       "<pic:blipFill><a:blip r:embed=\"rIdImage" +
       id +
       "\"/><a:stretch><a:fillRect/></a:stretch></pic:blipFill>"
       "<pic:spPr><a:xfrm><a:off x=\"0\" y=\"0\"/><a:ext cx=\"" +
       cx + "\" cy=\"" + cy +
       "\"/></a:xfrm><a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom></pic:spPr></pic:pic></a:graphicData>"
       "</a:graphic></wp:inline></w:drawing>";
}

void append_paragraph(std::string& x, const DocxParagraph& p, const DocxDocument& doc) {
  // `indent_left` counts as soon as it is set, so an indent of 0 still writes its element; a mark
  // size of 0 means none.
  bool has_ppr = p.indent_left || p.mark_size || p.mark_bold;
  if (!has_ppr && p.runs.empty()) {
    x += "<w:p/>";
    return;
  }
  x += "<w:p>";
  if (has_ppr) {
    // w:pPr has to be the first child of the paragraph. The w:rPr inside it formats the paragraph
    // mark alone, so the text needs its properties on its own runs.
    x += "<w:pPr>";
    if (p.indent_left) x += "<w:ind w:left=\"" + std::to_string(*p.indent_left) + "\"/>";
    if (p.mark_size || p.mark_bold) {
      x += "<w:rPr>";
      if (p.mark_bold) x += "<w:b/><w:bCs/>";
      if (p.mark_size)
        x += "<w:sz w:val=\"" + std::to_string(p.mark_size) + "\"/><w:szCs w:val=\"" +
             std::to_string(p.mark_size) + "\"/>";
      x += "</w:rPr>";
    }
    x += "</w:pPr>";
  }
  for (const auto& r : p.runs) {
    x += "<w:r>";
    append_run_properties(x, r);
    if (r.text_wrapping_break) x += "<w:br w:type=\"textWrapping\"/>";
    // Any index from 0 up must be valid in `doc.pictures`, as it is not checked here; -1 means no
    // picture.
    if (r.picture >= 0) append_picture(x, doc.pictures[r.picture], r.picture);
    if (!r.text.empty()) {
      // Without xml:space="preserve" Word drops spaces at the ends of the text, such as the one
      // after a list bullet.
      x += "<w:t xml:space=\"preserve\">";
      append_escaped(x, r.text);
      x += "</w:t>";
    }
    x += "</w:r>";
  }
  x += "</w:p>";
}

void append_table(std::string& x, const DocxTable& t, const DocxDocument& doc) {
  // The grid is as wide as the longest row: rows of 2 and 3 cells give three columns, and the
  // shorter row simply writes two cells.
  std::size_t columns = 0;
  for (const auto& row : t.rows) columns = std::max(columns, row.size());
  x += "<w:tbl><w:tblPr><w:tblW w:w=\"0\" w:type=\"auto\"/><w:jc w:val=\"left\"/><w:tblBorders>";
  // Border widths are in eighths of a point, so 2 draws a quarter-point line.
  for (const char* edge : {"top", "left", "bottom", "right", "insideH", "insideV"})
    x += std::string("<w:") + edge + " w:val=\"single\" w:sz=\"2\" w:space=\"0\" w:color=\"000000\"/>";
  x += "</w:tblBorders><w:tblLook w:val=\"0000\"/></w:tblPr><w:tblGrid>";
  for (std::size_t i = 0; i < columns; ++i) x += "<w:gridCol/>";
  x += "</w:tblGrid>";
  for (const auto& row : t.rows) {
    x += "<w:tr>";
    for (const auto& cell : row) {
      x += "<w:tc><w:tcPr><w:tcW w:w=\"0\" w:type=\"auto\"/></w:tcPr>";
      // A table cell must contain at least one paragraph; an empty cell meets this through the
      // `<w:p/>` that append_paragraph writes for it.
      append_paragraph(x, cell, doc);
      x += "</w:tc>";
    }
    x += "</w:tr>";
  }
  x += "</w:tbl>";
}

}  // namespace

void encode_pictures(DocxDocument& doc, bool parallel) {
  // Each call writes only its own element and the vector is not resized meanwhile, so the calls
  // can run in parallel without a lock. Every `source` must be set and still alive.
  auto encode = [&](std::size_t i) { doc.pictures[i].png = picture_to_png(*doc.pictures[i].source); };
  if (parallel && doc.pictures.size() > 1)
    tbb::parallel_for(std::size_t{0}, doc.pictures.size(), encode);  // the first failure is rethrown here
  else
    for (std::size_t i = 0; i < doc.pictures.size(); ++i) encode(i);
}

// Uses the pictures' pixel sizes but not their PNG bytes, so it gives the same XML before and
// after encoding. The root declares the prefixes that all the fragments rely on.
std::string docx_document_xml(const DocxDocument& doc) {
  std::string x;
  x.reserve(4096 + doc.items.size() * 64);
  x += "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
       "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
       "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\" "
       "xmlns:wp=\"http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing\" "
       "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
       "xmlns:pic=\"http://schemas.openxmlformats.org/drawingml/2006/picture\"><w:body>";
  for (const auto& item : doc.items) {
    if (auto* p = std::get_if<DocxParagraph>(&item))
      append_paragraph(x, *p, doc);
    else
      append_table(x, std::get<DocxTable>(item), doc);
  }
  // The section properties must close the body. Lengths are twentieths of a point: 11906 by 16838
  // is A4, and 1440 is a margin of one inch.
  x += "<w:sectPr><w:pgSz w:w=\"11906\" w:h=\"16838\"/><w:pgMar w:top=\"1440\" w:right=\"1440\" "
       "w:bottom=\"1440\" "
       "w:left=\"1440\" w:header=\"720\" w:footer=\"720\" w:gutter=\"0\"/></w:sectPr></w:body></w:document>";
  return x;
}

// Needs encode_pictures to have run, or the media parts come out empty. It can serve a document
// only once, because the PNG bytes leave it.
std::vector<std::pair<std::string, std::string>> docx_parts(DocxDocument& doc) {
  std::vector<std::pair<std::string, std::string>> parts;
  parts.emplace_back(
      "[Content_Types].xml",
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
      "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
      "<Default Extension=\"rels\" "
      "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
      "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
      "<Default Extension=\"png\" ContentType=\"image/png\"/>"
      "<Override PartName=\"/word/document.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>"
      "</Types>");
  parts.emplace_back(
      "_rels/.rels",
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
      "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
      "<Relationship Id=\"rId1\" "
      "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
      "Target=\"word/document.xml\"/></Relationships>");
  parts.emplace_back("word/document.xml", docx_document_xml(doc));
  std::string rels =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
      "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
  for (std::size_t i = 0; i < doc.pictures.size(); ++i) {
    std::string id = std::to_string(i + 1);
    // The target is relative to the folder of the document part, so "media/image1.png" names the
    // part "word/media/image1.png" added below. Without pictures the list is written empty.
    rels += "<Relationship Id=\"rIdImage" + id +
            "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/image\" "
            "Target=\"media/image" +
            id + ".png\"/>";
  }
  rels += "</Relationships>";
  parts.emplace_back("word/_rels/document.xml.rels", std::move(rels));
  for (std::size_t i = 0; i < doc.pictures.size(); ++i)
    parts.emplace_back("word/media/image" + std::to_string(i + 1) + ".png", std::move(doc.pictures[i].png));
  return parts;
}

void write_docx_package(const std::filesystem::path& tmp,
                        const std::vector<std::pair<std::string, std::string>>& entries) {
  try {
    zip::Writer writer(tmp);
    for (const auto& [name, data] : entries)
      // Pictures are PNG, already deflated inside: stored as they are.
      writer.add_bytes(name, data, name.ends_with(".png") ? zip::Method::Stored : zip::Method::Deflate);
    writer.finish();
  } catch (const AppError& e) {
    // `building` is false here, so the caller reports a failure to write the file rather than to
    // build it.
    throw DocxPackageError(false, e.message);
  }
  // The writer has finished, so the file is opened again just to push its data to disk before a
  // caller renames it over the target. This is best effort and reports no error.
  int fd = ::open(tmp.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

}  // namespace corvane::notes
