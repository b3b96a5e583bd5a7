/*
 * Carries files, pictures and file URIs into the page as scripts that build and dispatch a DOM
 * event. local_file_uris picks the local URIs out of a raw list, ready for a DesktopTransfer. Both
 * script builders write a transfer as a JSON literal named t, append the shared text that turns t
 * into the DataTransfer dt, and end with their own dispatch. The scripts use a top-level return,
 * so they must run as a function body.
 */
#include "platform/desktop_transfer.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "utils/crypto.hpp"

namespace corvane {

namespace {

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The transfer as a JSON text that a script reads: {"uris": "...\r\n...", "files": [{name, mime, data}]}.
// Every character outside ASCII is escaped, so the text is a valid script literal.
std::string transfer_json(const DesktopTransfer& t) {
  nlohmann::json files = nlohmann::json::array();
  // Base64 carries arbitrary bytes through the JSON text; atob in the script gives back one
  // character per byte.
  for (const auto& f : t.files)
    files.push_back({{"name", f.name}, {"mime", f.mime}, {"data", crypto::base64_encode(f.bytes)}});
  std::string uris;
  for (const auto& u : t.uris) uris += u + "\r\n";
  nlohmann::json j{{"uris", uris}, {"files", std::move(files)}};
  // The replace handler turns invalid UTF-8 in a name or URI into U+FFFD, where the default
  // handler would throw.
  return j.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

// Builds `dt`, a DataTransfer with the files and the uri-list of `t`.
constexpr std::string_view kBuild = R"JS(
  const dt = new DataTransfer();
  for (const f of t.files) {
    const bin = atob(f.data);
    const bytes = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
    dt.items.add(new File([bytes], f.name, { type: f.mime }));
  }
  if (t.uris) dt.setData('text/uri-list', t.uris);
)JS";

}  // namespace

std::vector<std::string> local_file_uris(std::string_view list) {
  std::vector<std::string> out;
  bool first = true;
  while (!list.empty()) {
    const auto nl = list.find('\n');
    std::string_view line = trimmed(list.substr(0, nl));
    list = nl == std::string_view::npos ? std::string_view() : list.substr(nl + 1);
    const bool was_first = std::exchange(first, false);
    if (line.empty() || line.front() == '#') continue;
    if (was_first && (line == "copy" || line == "cut")) continue;
    if (line.starts_with("file:///") || line.starts_with("file://localhost/")) out.emplace_back(line);
  }
  return out;
}

// dispatchEvent returns false once a cancelable event is prevented, so the negation yields true
// when the page took it.
std::string paste_event_script(const DesktopTransfer& transfer) {
  return "const t = " + transfer_json(transfer) + ";" + std::string(kBuild) + R"JS(
  const target = document.activeElement ?? document.body;
  if (!target) return false;
  const e = new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true, composed: true });
  return !target.dispatchEvent(e);
)JS";
}

std::string drop_event_script(const DesktopTransfer& transfer, double x, double y) {
  nlohmann::json point{{"x", x}, {"y", y}};
  return "const t = " + transfer_json(transfer) + "; const p = " + point.dump() + ";" + std::string(kBuild) +
         R"JS(
  const target = document.elementFromPoint(p.x, p.y);
  if (!target) return false;
  const e = new DragEvent('drop', { dataTransfer: dt, clientX: p.x, clientY: p.y, bubbles: true,
                                    cancelable: true, composed: true });
  return !target.dispatchEvent(e);
)JS";
}

}  // namespace corvane
