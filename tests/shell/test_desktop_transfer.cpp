// Files and pictures from the desktop that the shell hands to the page: which entries of a file list
// are local files, and the scripts that carry them (run in the real window by the window tests).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/desktop_transfer.hpp"

namespace corvane {
namespace {

using Uris = std::vector<std::string>;

TEST(DesktopTransfer, OnlyLocalFilesOfAListAreTaken) {
  const std::pair<std::string, Uris> cases[] = {
      {"", {}},
      {"file:///tmp/a.png\r\nfile:///tmp/b%20c.mp4\r\n", {"file:///tmp/a.png", "file:///tmp/b%20c.mp4"}},
      {"# copied\nfile:///x.png\n", {"file:///x.png"}},
      {"copy\nfile:///home/u/a.png\nfile:///home/u/b.png", {"file:///home/u/a.png", "file:///home/u/b.png"}},
      {"cut\nfile://localhost/a.png", {"file://localhost/a.png"}},
      {"https://example.com/a.png\nfile://host/share/a.png\nsmb://s/a\nfile:///ok", {"file:///ok"}},
      {"  file:///padded  \n", {"file:///padded"}},
      {"file:///copy\ncopy", {"file:///copy"}},  // "copy" is a marker on the first line only
  };
  for (const auto& [list, expected] : cases) EXPECT_EQ(local_file_uris(list), expected) << list;
}

TEST(DesktopTransfer, ScriptsCarryTheDataAsEscapedLiterals) {
  DesktopTransfer t;
  t.uris = {"file:///tmp/%E5%9B%BE.png"};
  t.files.push_back({"a\"b</script>\u2028图.png", "image/png", std::string("\x89PNG\0\x01", 6)});
  for (const std::string& script : {paste_event_script(t), drop_event_script(t, 12.5, 40)}) {
    // Nothing outside ASCII, and the name's quote and line separator are escaped inside the literal.
    for (unsigned char c : script) EXPECT_LT(c, 0x80);
    EXPECT_NE(script.find(R"("name":"a\"b</script>\u2028\u56fe.png")"), std::string::npos) << script;
    EXPECT_NE(script.find(R"("data":"iVBORwAB")"), std::string::npos);
    EXPECT_NE(script.find(R"("uris":"file:///tmp/%E5%9B%BE.png\r\n")"), std::string::npos);
  }
  EXPECT_NE(paste_event_script(t).find("new ClipboardEvent('paste'"), std::string::npos);
  const std::string drop = drop_event_script(t, 12.5, 40);
  EXPECT_NE(drop.find("new DragEvent('drop'"), std::string::npos);
  EXPECT_NE(drop.find(R"({"x":12.5,"y":40.0})"), std::string::npos) << drop;
}

}  // namespace
}  // namespace corvane
