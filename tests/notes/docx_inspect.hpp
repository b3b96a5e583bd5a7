#pragma once
// Reads an exported DOCX file with python-docx (Debian's python3-docx under /usr/bin/python3) and
// returns what it found as JSON: the body's paragraphs and tables in order.

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace corvane::notes_test {

// {"ok": true, "body": [...], "inline_shapes": n, "image_types": [...]} or {"ok": false, "error": text}.
nlohmann::json inspect_docx(const std::filesystem::path& docx);
// Whether python-docx can be run here.
bool python_docx_available();

}  // namespace corvane::notes_test
