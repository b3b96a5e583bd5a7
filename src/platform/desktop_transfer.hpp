#pragma once
// Files and pictures that come from the desktop (the clipboard, a drop) and that the web view does not
// hand to its page: it shows a pasted picture or a pasted or dropped file list to the page as an event
// without data. The shell reads them natively and gives the page a paste or drop event of its own whose
// DataTransfer holds them: the files as a text/uri-list, a picture as a file.

#include <string>
#include <string_view>
#include <vector>

namespace corvane {

struct DesktopFile {
  std::string name;   // e.g. "clipboard.png"
  std::string mime;   // e.g. "image/png"
  std::string bytes;  // the content
};

struct DesktopTransfer {
  std::vector<std::string> uris;  // file:// URIs of local files, in order
  std::vector<DesktopFile> files;
  bool empty() const { return uris.empty() && files.empty(); }
};

// The file:// URIs of a text/uri-list ("#" lines are comments) or of a file manager's copied-files list
// (x-special/gnome-copied-files: "copy" or "cut" on the first line); other URIs are left out.
std::vector<std::string> local_file_uris(std::string_view list);

// A script for the page's world that dispatches a "paste" event with the transfer's data to the focused
// element; it returns whether the page took it (called preventDefault).
std::string paste_event_script(const DesktopTransfer& transfer);
// The same for a "drop" event on the element at (x, y) of the view, in CSS pixels.
std::string drop_event_script(const DesktopTransfer& transfer, double x, double y);

}  // namespace corvane
