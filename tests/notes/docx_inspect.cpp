/*
 * Inspects a DOCX file by running an embedded Python script over it in a child process and parsing
 * the JSON it prints. The script is written to a temporary folder on first use and reused by later
 * calls, each of which starts a new interpreter. Failures to import, read or parse come back as
 * JSON with ok set to false, so a test can print the reason.
 */
#include "notes/docx_inspect.hpp"

#include <cstdio>
#include <fstream>

#include "support/test_support.hpp"

namespace corvane::notes_test {

namespace {

// Sizes come out as the integers WordprocessingML uses, which avoids comparing fractions: fonts in
// half-points (10.5 pt gives 21) and indents in twentieths of a point (36 pt gives 720). The loop
// walks the body's children directly, because python-docx's separate paragraph and table lists
// would lose their relative order; other child elements are skipped. A failed import still prints
// valid JSON and exits with 0.
constexpr const char* kScript = R"PY(
import json, sys
try:
    import docx
    from docx.oxml.ns import qn
    from docx.table import Table
    from docx.text.paragraph import Paragraph
except Exception as e:
    print(json.dumps({"ok": False, "error": "import: %s" % e})); sys.exit(0)

def half_points(sz):
    return None if sz is None else int(round(sz.pt * 2))

def shading(rpr):
    if rpr is None: return None
    shd = rpr.find(qn("w:shd"))
    if shd is None: return None
    return {k: shd.get(qn("w:" + k)) for k in ("val", "color", "fill")}

def run_info(r):
    f = r.font
    info = {"text": r.text, "bold": bool(r.bold), "italic": bool(r.italic), "strike": bool(f.strike),
            "underline": None if r.underline is None else str(r.underline),
            "color": None if f.color is None or f.color.rgb is None else str(f.color.rgb),
            "font": f.name, "size": half_points(f.size), "shd": shading(r._r.rPr)}
    fonts = r._r.rPr.find(qn("w:rFonts")) if r._r.rPr is not None else None
    info["font_slots"] = sorted(k.split("}")[1] for k in fonts.keys()) if fonts is not None else []
    brs = r._r.findall(qn("w:br"))
    info["breaks"] = [b.get(qn("w:type")) for b in brs]
    ext = r._r.findall(".//" + qn("wp:extent"))
    if ext:
        blip = r._r.find(".//" + qn("a:blip"))
        part = r.part.related_parts[blip.get(qn("r:embed"))]
        info["picture"] = {"cx": int(ext[0].get("cx")), "cy": int(ext[0].get("cy")), "type": part.content_type,
                           "bytes": len(part.blob)}
    return info

def para_info(p):
    pf = p.paragraph_format
    ind = pf.left_indent
    mark = p._p.pPr.find(qn("w:rPr")) if p._p.pPr is not None else None
    msz = mark.find(qn("w:sz")) if mark is not None else None
    return {"type": "p", "text": p.text, "indent": None if ind is None else int(round(ind.pt * 20)),
            "mark_size": None if msz is None else int(msz.get(qn("w:val"))),
            "mark_bold": mark is not None and mark.find(qn("w:b")) is not None,
            "runs": [run_info(r) for r in p.runs],
            "hyperlinks": len(p._p.findall(qn("w:hyperlink")))}

def table_info(t):
    borders = t._tbl.tblPr.find(qn("w:tblBorders"))
    b = {}
    if borders is not None:
        for e in borders:
            b[e.tag.split("}")[1]] = [e.get(qn("w:val")), e.get(qn("w:sz")), e.get(qn("w:color"))]
    return {"type": "tbl", "alignment": None if t.alignment is None else int(t.alignment), "borders": b,
            "rows": [[[para_info(p) for p in c.paragraphs] for c in row.cells] for row in t.rows]}

d = docx.Document(sys.argv[1])
body = []
for child in d.element.body.iterchildren():
    if child.tag == qn("w:p"): body.append(para_info(Paragraph(child, d)))
    elif child.tag == qn("w:tbl"): body.append(table_info(Table(child, d)))
print(json.dumps({"ok": True, "body": body, "inline_shapes": len(d.inline_shapes)}))
)PY";

// Returns whatever the shell command writes to standard output. The exit status is dropped and a
// failed popen gives an empty string, so callers have to judge success by the text.
std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

}  // namespace

nlohmann::json inspect_docx(const std::filesystem::path& docx) {
  // Static, so the folder and the script in it last until the program ends.
  static support::TempDir dir;
  auto script = dir.path() / "read_docx.py";
  // The temporary stream closes at the end of this statement, so the script is fully on disk
  // before Python opens it.
  if (!std::filesystem::exists(script)) std::ofstream(script) << kScript;
  // Standard error is merged in so that a Python traceback ends up in out.
  std::string out = run("/usr/bin/python3 '" + script.string() + "' '" + docx.string() + "' 2>&1");
  try {
    return nlohmann::json::parse(out);
  } catch (const std::exception&) {
    // Output that is not JSON, such as a traceback or nothing at all, becomes the error text.
    return {{"ok", false}, {"error", out}};
  }
}

bool python_docx_available() {
  // The 1 is printed only after the import succeeds, and print adds the newline that the
  // comparison expects.
  return run("/usr/bin/python3 -c 'import docx; print(1)' 2>/dev/null") == "1\n";
}

}  // namespace corvane::notes_test
