// Deleting the media files a note no longer refers to.

#include "notes/notes_fixture.hpp"
#include "services/notes/media_files.hpp"
#include "utils/error.hpp"
#include "utils/log.hpp"

namespace corvane::notes_test {
namespace {

// Runs the command for one note. The default id "1" belongs to the folder item_dir(), which the
// tests fill before they call clean.
class MediaCleanup : public FileCommandsTest {
 protected:
  Answer clean(const std::string& content, const std::string& id = "1") {
    return call("clean_unused_media", {{"contentType", "note"}, {"contentId", id}, {"content", content}});
  }
};

// A clean-up of a note that never had media must not leave an empty media folder as a side effect.
TEST_F(MediaCleanup, AnItemWithoutFolderGivesZeroAndCreatesNothing) {
  auto r = clean("");
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value, 0);
  EXPECT_FALSE(fs::exists(app_dir() / "media"));
}

// What counts as media is decided by the extension, not by the folder: b.MP3 goes despite its
// capitals, while the PDF, the text file and README stay and keep their folder alive.
TEST_F(MediaCleanup, EmptyContentDeletesEveryMediaFileAndTheEmptiedFolders) {
  write_bytes(item_dir() / "image" / "a.png", "a");
  write_bytes(item_dir() / "audio" / "b.MP3", "b");
  write_bytes(item_dir() / "file" / "doc.pdf", "p");
  write_bytes(item_dir() / "file" / "notes.txt", "t");
  write_bytes(item_dir() / "file" / "README", "r");
  auto r = clean("");
  EXPECT_EQ(r.value, 2);
  EXPECT_FALSE(fs::exists(item_dir() / "image"));
  EXPECT_FALSE(fs::exists(item_dir() / "audio"));
  EXPECT_TRUE(fs::exists(item_dir() / "file" / "doc.pdf"));
  EXPECT_TRUE(fs::exists(item_dir() / "file" / "notes.txt"));
  EXPECT_TRUE(fs::exists(item_dir() / "file" / "README"));

  // With the surviving files out of the way, the last deletion empties the video folder and then
  // the item folder. The removal stops there: media/note remains.
  fs::remove_all(item_dir() / "file");
  write_bytes(item_dir() / "video" / "v.mp4", "v");
  EXPECT_EQ(clean("").value, 1);
  EXPECT_FALSE(fs::exists(item_dir()));
  EXPECT_TRUE(fs::is_directory(app_dir() / "media" / "note"));
}

TEST_F(MediaCleanup, ReferencesKeepTheirFiles) {
  struct Case {
    std::string stored;  // below the item folder
    std::string content;
    bool kept;
  };
  // A reference is reduced to its last path part, without query or fragment and in lower case,
  // then compared with the file's name. So `C:\notes\media\a.png?v=2#top` keeps a.png, and a
  // reference into image/ also keeps a file of that name in audio/.
  const Case cases[] = {
      {"image/a.png", R"(![x](media/n/1/image/A.PNG "title"))", true},
      {"image/a.png", R"(<img alt='x' src='C:\notes\media\a.png?v=2#top'>)", true},
      {"image/a.png", R"(<video controls src="a.png"></video>)", true},
      {"audio/a.png", R"(![x](media/note/1/image/a.png))", true},  // another kind folder, same name
      {"image/a.png", R"(![x](https://example.com/a.png))", false},
      {"image/a.png", R"(![x](data:image/png;base64,a.png))", false},
      {"image/b.png", R"(![x](a.png))", false},
      {"image/Ä.png", R"(![x](ä.PNG))", true},  // Unicode lower-casing on both sides
      // Kept beyond the strict reading: a deletion of a file the note still shows would lose data.
      {"image/a.png", R"(![x](http://127.0.0.1:51234/media/note/1/image/a.png))", true},
      {"image/a.png", R"(<img src="http://localhost:8000/media/note/1/image/a.png">)", true},
      {"image/a b.png", R"(![x](media/note/1/image/a%20b.png))", true},
      {"image/a.png", R"(<IMG SRC="a.png">)", true},
      {"image/a.png", R"([the file](media/note/1/image/a.png))", true},
      {"image/a.png", R"(![x](http://127.0.0.1/media/a.png))", false},  // no port: not the media server
  };
  for (const auto& c : cases) {
    // Each case starts from an empty item folder, so the count can only be 0 or 1 and says the
    // same as the file's presence.
    fs::remove_all(item_dir());
    write_bytes(item_dir() / c.stored, "x");
    auto r = clean(c.content);
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(fs::exists(item_dir() / c.stored), c.kept) << c.stored << " with " << c.content;
    EXPECT_EQ(r.value, c.kept ? 0 : 1) << c.content;
  }
}

// Links are neither followed nor deleted, so only the real a.png counts. The link named loop
// points back at the item folder, and a scan that followed it would meet the same files again.
TEST_F(MediaCleanup, FilesBehindSymbolicLinksSurvive) {
  support::TempDir outside;
  write_bytes(outside.path() / "o.png", "o");
  write_bytes(item_dir() / "image" / "a.png", "a");
  fs::create_directory_symlink(outside.path(), item_dir() / "image" / "linked");
  fs::create_symlink(outside.path() / "o.png", item_dir() / "image" / "l.png");
  fs::create_directory_symlink(item_dir(), item_dir() / "loop");
  auto r = clean("");
  EXPECT_EQ(r.value, 1);
  EXPECT_TRUE(fs::exists(outside.path() / "o.png"));
  EXPECT_TRUE(fs::is_symlink(item_dir() / "image" / "l.png"));
  EXPECT_FALSE(fs::exists(item_dir() / "image" / "a.png"));
}

TEST_F(MediaCleanup, AFileThatCannotBeDeletedIsLoggedAndLeftOut) {
  write_bytes(item_dir() / "image" / "a.png", "a");
  write_bytes(item_dir() / "image" / "b.png", "b");
  write_bytes(item_dir() / "image" / "c.png", "c");
  auto sink = std::make_shared<log::CapturingSink>();
  log::attach_sink(sink);
  // The service function is called directly because it accepts the deleting function as an
  // argument. The one given here fails for b.png alone; the clean-up must log that, leave it out
  // of the count and still delete the other two.
  auto n = notes::clean_unused_media("note", "1", "", [](const fs::path& p) {
    if (p.filename() == "b.png") throw app_error("IO_ERROR", "Permission denied (os error 13)");
    remove_file_if_exists(p);
  });
  log::detach_sink(sink);
  EXPECT_EQ(n, 2u);
  EXPECT_TRUE(fs::exists(item_dir() / "image" / "b.png"));
  std::string b = (item_dir() / "image" / "b.png").string();
  EXPECT_TRUE(sink->contains(log::Level::Warn, "Failed to delete unused media " + b +
                                                   ": IO_ERROR: Permission denied (os error 13)"));
  EXPECT_TRUE(sink->contains(log::Level::Debug,
                             "Deleted unused media: " + (item_dir() / "image" / "a.png").string()));
  // The target is compared for each captured record, so a message logged under another name during
  // the clean-up fails the test.
  for (const auto& rec : sink->records()) EXPECT_EQ(rec.target, "app_lib::commands::file_commands");
}

TEST_F(MediaCleanup, UnsafeIdsAreRefusedAndNothingIsScanned) {
  // The file lies where an id of "" or "." would lead, since media/note/. is media/note itself. An
  // id of ".." would reach the media folder above it. If such an id were accepted, the empty
  // content would get x.png deleted.
  write_bytes(app_dir() / "media" / "note" / "x.png", "x");
  for (std::string id : {"..", "", "a/b", "."}) {
    auto r = clean("", id);
    EXPECT_EQ(r.code(), "INVALID") << id;
  }
  EXPECT_TRUE(fs::exists(app_dir() / "media" / "note" / "x.png"));
}

TEST(ReferencedNames, NormalisesEachReference) {
  // `media/x/Y.PNG` becomes y.png, and `dir\Z.jpg?x=1#f` becomes z.jpg because a backslash also
  // separates folders. The empty src and the https address add no name.
  auto names = notes::referenced_media_names(
      "![a](media/x/Y.PNG) ![b](dir\\Z.jpg?x=1#f) <source src=\"q.MP4\"> <img src=''> ![c](https://h/p.png)");
  EXPECT_EQ(names, (std::unordered_set<std::string>{"y.png", "z.jpg", "q.mp4"}));
  // A stray byte that is not UTF-8 does not hide the references around it.
  EXPECT_EQ(notes::referenced_media_names("![a](x.png)\xff![b](y.png)"),
            (std::unordered_set<std::string>{"x.png", "y.png"}));
}

}  // namespace
}  // namespace corvane::notes_test
