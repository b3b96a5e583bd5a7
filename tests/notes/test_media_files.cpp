// The media file commands: storing, copying, reading and deleting the files of a note.

#include <functional>
#include <map>
#include <regex>

#include "notes/notes_fixture.hpp"
#include "services/notes/media_files.hpp"
#include "utils/crypto.hpp"

namespace corvane::notes_test {
namespace {

using nlohmann::json;

class MediaFiles : public FileCommandsTest {};

TEST_F(MediaFiles, SaveImageTwiceReplacesTheFileAndReturnsTheSamePath) {
  // Only dataBase64 changes between the two calls, so the second save meets the file of the first
  // under the same name.
  json args{{"filename", "a.png"},
            {"dataBase64", crypto::base64_encode("first")},
            {"contentType", "note"},
            {"contentId", "1"}};
  auto first = call("save_image", args);
  args["dataBase64"] = crypto::base64_encode("second!");
  auto second = call("save_image", args);
  ASSERT_TRUE(first.ok) << first.value;
  ASSERT_TRUE(second.ok) << second.value;
  EXPECT_EQ(first.value, "media/note/1/image/a.png");
  EXPECT_EQ(second.value, first.value);
  // The content is exactly the second one: the old bytes are replaced, not appended to, and no
  // numbered copy is made.
  EXPECT_EQ(read_bytes(item_dir() / "image" / "a.png"), "second!");
}

TEST_F(MediaFiles, ANameOfTheLongestLengthIsStoredToo) {
  // Its temporary file carries a shortened name: the whole would be too long for the file system.
  const std::string name = std::string(251, 'x') + ".png";
  auto r = call("save_image", {{"filename", name},
                               {"dataBase64", crypto::base64_encode("long")},
                               {"contentType", "note"},
                               {"contentId", "1"}});
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(read_bytes(item_dir() / "image" / name), "long");
  // One entry in the folder means that the temporary file was renamed or removed and did not stay
  // beside the image.
  EXPECT_EQ(std::distance(fs::directory_iterator(item_dir() / "image"), fs::directory_iterator()), 1);
}

TEST_F(MediaFiles, SaveMediaUsesTheKindFolderAndChecksTheKindFirst) {
  auto ok = call("save_media", {{"filename", "s.mp3"},
                                {"dataBase64", "AAEC"},
                                {"contentType", "note"},
                                {"contentId", "1"},
                                {"mediaType", "audio"}});
  ASSERT_TRUE(ok.ok) << ok.value;
  EXPECT_EQ(ok.value, "media/note/1/audio/s.mp3");
  // AAEC stands for the bytes 0, 1, 2. The length is given because the literal begins with a zero
  // byte and would otherwise make an empty string.
  EXPECT_EQ(read_bytes(item_dir() / "audio" / "s.mp3"), std::string("\0\1\2", 3));

  // The kind must match exactly: a capital, a plural and an empty text are all refused.
  for (std::string kind : {"Image", "images", ""}) {
    auto bad = call("save_media", {{"filename", "s.mp3"},
                                   {"dataBase64", "AAEC"},
                                   {"contentType", "x"},
                                   {"contentId", "2"},
                                   {"mediaType", kind}});
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.code(), "INVALID");
    EXPECT_EQ(bad.message(), "Invalid media type, must be 'audio', 'video', 'image' or 'file'");
  }
  // The refused calls used the content type x, so a folder of that name would show that something
  // was created before the kind was checked.
  EXPECT_FALSE(fs::exists(app_dir() / "media" / "x"));
}

TEST_F(MediaFiles, BadBase64IsADecodeErrorAndTheKindFolderStays) {
  // In turn: a data URL prefix, missing padding, a line break, leftover bits that are not zero
  // (the F in AAF= ends in 01), and padding in the middle.
  for (std::string data : {"data:image/png;base64,AAEC", "AAE", "AAEC\nAAEC", "AAF=", "AA==AA=="}) {
    auto r = call("save_image",
                  {{"filename", "a.png"}, {"dataBase64", data}, {"contentType", "note"}, {"contentId", "1"}});
    EXPECT_FALSE(r.ok) << data;
    EXPECT_EQ(r.code(), "DECODE_ERROR") << data;
    EXPECT_TRUE(r.message().starts_with("Failed to decode image: ")) << r.message();
    // Some reason must follow the prefix; its wording is left open.
    EXPECT_GT(r.message().size(), std::string("Failed to decode image: ").size());
  }
  // A single character cannot encode a byte. This command says "media" where save_image says
  // "image".
  auto media = call("save_media", {{"filename", "a"},
                                   {"dataBase64", "A"},
                                   {"contentType", "note"},
                                   {"contentId", "1"},
                                   {"mediaType", "file"}});
  EXPECT_TRUE(media.message().starts_with("Failed to decode media: ")) << media.value;
  // The folder of the kind is created before the data is decoded, so it exists although no call
  // stored a file.
  EXPECT_TRUE(fs::is_directory(item_dir() / "image"));
  EXPECT_FALSE(fs::exists(item_dir() / "image" / "a.png"));
}

TEST_F(MediaFiles, UnsafeNamesAreRefusedBeforeAnythingIsTouched) {
  struct Case {
    std::string filename, type, id, key;
  };
  // Each row has one bad value, and key is the argument that the message must name. The last id
  // needs its explicit length, or the string would end at the zero byte and become a valid "a".
  const Case cases[] = {
      {"..", "note", "1", "filename"},       {"a/b.png", "note", "1", "filename"},
      {"a\\b.png", "note", "1", "filename"}, {"c:x.png", "note", "1", "filename"},
      {"", "note", "1", "filename"},         {"a.png", "..", "1", "contentType"},
      {"a.png", "note", ".", "contentId"},   {"a.png", "note", "", "contentId"},
      {"a.png", "note", "/", "contentId"},   {"a.png", "note", std::string("a\0b", 3), "contentId"},
  };
  for (const auto& c : cases) {
    auto r = call(
        "save_image",
        {{"filename", c.filename}, {"dataBase64", "AAEC"}, {"contentType", c.type}, {"contentId", c.id}});
    EXPECT_EQ(r.code(), "INVALID") << c.filename << " " << c.type << " " << c.id;
    EXPECT_NE(r.message().find(c.key), std::string::npos) << r.message();
  }
  // Not even the media folder exists, so the names are checked before any folder is created.
  EXPECT_FALSE(fs::exists(app_dir() / "media"));
}

TEST_F(MediaFiles, CopiesGetATimeAndRandomNameWithTheLowerCasedExtension) {
  support::TempDir src;
  write_bytes(src.path() / "Photo.JPG", "jpeg");
  write_bytes(src.path() / "noext", "raw");
  write_bytes(src.path() / ".hidden", "h");
  write_bytes(src.path() / "dot.", "d");

  struct Case {
    std::string command, file, kind, ext;
  };
  // Without an extension an image gets png and other media get bin. A leading dot does not start
  // an extension, so .hidden counts as having none. A trailing dot gives an empty one, and the new
  // name then ends in a dot.
  const Case cases[] = {
      {"copy_image_from_path", "Photo.JPG", "image", "jpg"},
      {"copy_image_from_path", "noext", "image", "png"},
      {"copy_media_from_path", "noext", "video", "bin"},
      {"copy_image_from_path", ".hidden", "image", "png"},
      {"copy_media_from_path", "dot.", "file", ""},
  };
  for (const auto& c : cases) {
    json args{{"srcPath", (src.path() / c.file).string()}, {"contentType", "note"}, {"contentId", "1"}};
    // Only the media command takes a kind; the image command stores under image by itself.
    if (c.command == "copy_media_from_path") args["mediaType"] = c.kind;
    auto r = call(c.command, args);
    ASSERT_TRUE(r.ok) << r.value;
    std::string path = r.value.get<std::string>();
    std::smatch m;
    // The name is the time in milliseconds, thirteen digits, then six random characters. The last
    // group also accepts nothing, which the file "dot." needs.
    ASSERT_TRUE(
        std::regex_match(path, m, std::regex("media/note/1/" + c.kind + R"(/(\d{13})_[a-z0-9]{6}\.(.*))")))
        << path;
    EXPECT_EQ(m[2].str(), c.ext) << path;
    // The returned path is relative to the app data folder, so it has to be joined to app_dir()
    // before the copy can be read.
    EXPECT_EQ(read_bytes(app_dir() / path), read_bytes(src.path() / c.file));
  }
}

TEST_F(MediaFiles, CopyNameTakesTheMillisecondsOfTheClock) {
  support::TempDir src;
  write_bytes(src.path() / "a.Png", "x");
  // A clock set by hand makes the first part of the name predictable. The six random characters
  // can still only be matched by pattern.
  rt::ManualClock clock(1700000000123);
  auto path = notes::copy_media_from_path((src.path() / "a.Png").string(), "note", "1", "image", true, clock);
  EXPECT_TRUE(std::regex_match(path, std::regex(R"(media/note/1/image/1700000000123_[a-z0-9]{6}\.png)")))
      << path;
}

TEST_F(MediaFiles, MissingSourcesAreNotFoundWithThePathAsGiven) {
  std::string missing = "/nonexistent/dir/x.png";
  auto image =
      call("copy_image_from_path", {{"srcPath", missing}, {"contentType", "note"}, {"contentId", "1"}});
  EXPECT_EQ(image.code(), "NOT_FOUND");
  EXPECT_EQ(image.message(), "Image not found: " + missing);
  auto media =
      call("copy_media_from_path",
           {{"srcPath", missing}, {"contentType", "note"}, {"contentId", "1"}, {"mediaType", "audio"}});
  EXPECT_EQ(media.message(), "Media file not found: " + missing);
  // The source is missing here as well, yet the answer is INVALID: the kind is checked before the
  // source is looked up.
  auto bad_kind =
      call("copy_media_from_path",
           {{"srcPath", missing}, {"contentType", "note"}, {"contentId", "1"}, {"mediaType", "x"}});
  EXPECT_EQ(bad_kind.code(), "INVALID");
  // The twelve characters are /etc/hosts, a zero byte and an x. Passed on as a C string, the path
  // would end at the zero byte and name a file that usually exists, so it must be reported as not
  // found.
  auto nul =
      call("copy_image_from_path",
           {{"srcPath", std::string("/etc/hosts\0x", 12)}, {"contentType", "note"}, {"contentId", "1"}});
  EXPECT_EQ(nul.code(), "NOT_FOUND");
  // A failed copy leaves no folders behind, unlike a save with bad base64, which leaves the folder
  // of the kind.
  EXPECT_FALSE(fs::exists(app_dir() / "media"));
}

TEST_F(MediaFiles, ReadImageLabelsByExtension) {
  // The label comes from the extension alone, in any case, and falls back to image/png. The
  // content is never a real picture: each file holds "hi", which is aGk= in base64.
  const std::pair<std::string, std::string> cases[] = {
      {"x.JPEG", "image/jpeg"},  {"x.jpg", "image/jpeg"},    {"x.gif", "image/gif"},
      {"x.webp", "image/webp"},  {"x.svg", "image/svg+xml"}, {"x.BMP", "image/bmp"},
      {"x.ico", "image/x-icon"}, {"x.txt", "image/png"},     {"noext", "image/png"},
  };
  for (const auto& [name, mime] : cases) {
    write_bytes(item_dir() / "image" / name, "hi");
    auto r = call("read_image", {{"relativePath", "media/note/1/image/" + name}});
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value, "data:" + mime + ";base64,aGk=");
  }
  // An empty file is a valid answer with nothing after the comma. The same call shows that
  // backslashes are accepted as separators in the relative path.
  write_bytes(item_dir() / "image" / "empty.png", "");
  EXPECT_EQ(call("read_image", {{"relativePath", "media\\note\\1\\image\\empty.png"}}).value,
            "data:image/png;base64,");

  auto missing = call("read_image", {{"relativePath", "media/note/1/image/none.png"}});
  EXPECT_EQ(missing.code(), "NOT_FOUND");
  EXPECT_EQ(missing.message(), "Image not found: media/note/1/image/none.png");
  // The folder exists, so this is not NOT_FOUND; it fails at the reading step instead.
  auto folder = call("read_image", {{"relativePath", "media/note/1/image"}});
  EXPECT_EQ(folder.code(), "READ_ERROR");
}

TEST_F(MediaFiles, RelativePathsThatLeaveTheAppDataFolderAreRefused) {
  write_bytes(data_.base() / "secret.png", "s");
  // The paths climb out with "..", start at the root or name a drive, with either kind of slash.
  // `media/../../secret.png` enters one folder and climbs two, so looking only at the first part
  // would miss it.
  for (std::string p : {"../secret.png", "media/../../secret.png", "/etc/hosts", "\\etc\\hosts", "C:/x.png",
                        "c:x.png", "media/..\\..\\secret.png"}) {
    auto r = call("read_image", {{"relativePath", p}});
    EXPECT_EQ(r.code(), "INVALID") << p;
    EXPECT_NE(r.message().find("relativePath"), std::string::npos);
    // Reading and deleting must refuse the same paths; for deletion the check also guards the file
    // itself.
    auto d = call("delete_media_file", {{"contentType", "note"}, {"contentId", "1"}, {"relativePath", p}});
    EXPECT_EQ(d.code(), "INVALID") << p;
  }
  EXPECT_TRUE(fs::exists(data_.base() / "secret.png"));
}

TEST_F(MediaFiles, DeletingTheLastFileRemovesTheKindFolderButNeverTheItemFolder) {
  write_bytes(item_dir() / "image" / "a.png", "a");
  write_bytes(item_dir() / "image" / "b.png", "b");
  write_bytes(item_dir() / "audio" / "deep" / "c.mp3", "c");
  auto del = [&](const std::string& rel) {
    return call("delete_media_file", {{"contentType", "note"}, {"contentId", "1"}, {"relativePath", rel}});
  };
  EXPECT_TRUE(del("media/note/1/image/a.png").ok);
  EXPECT_TRUE(fs::exists(item_dir() / "image" / "b.png"));
  EXPECT_TRUE(del("media/note/1/image/b.png").ok);
  EXPECT_FALSE(fs::exists(item_dir() / "image"));
  // The file lies one folder deeper, and both deep and audio go once they are empty. The item
  // folder stays although nothing is left in it, whereas clean_unused_media removes it in that
  // case.
  EXPECT_TRUE(del("media/note/1/audio/deep/c.mp3").ok);
  EXPECT_FALSE(fs::exists(item_dir() / "audio"));
  EXPECT_TRUE(fs::is_directory(item_dir()));

  // Deleting a file that is already gone counts as success, so a repeated call does no harm.
  EXPECT_TRUE(del("media/note/1/image/none.png").ok);
  write_bytes(item_dir() / "keep.png", "k");
  // Web addresses and data URLs are accepted and ignored, since they name no local file. The first
  // ends in keep.png on purpose: the file of that name must survive.
  for (std::string skipped : {"https://x/keep.png", "http://x", "data:image/png;base64,AA"})
    EXPECT_TRUE(del(skipped).ok) << skipped;
  EXPECT_TRUE(fs::exists(item_dir() / "keep.png"));
  auto empty = del("");
  EXPECT_EQ(empty.code(), "INVALID");
  EXPECT_EQ(empty.message(), "Relative path cannot be empty");

  // A file outside the item folder goes, but no folder is removed for it.
  write_bytes(app_dir() / "media" / "note" / "2" / "image" / "z.png", "z");
  EXPECT_TRUE(del("media/note/2/image/z.png").ok);
  EXPECT_TRUE(fs::is_directory(app_dir() / "media" / "note" / "2" / "image"));
}

// Every file of a folder with its size and a hash of its content (short enough for a failure's text).
std::map<std::string, std::string> files_in(const fs::path& dir) {
  std::map<std::string, std::string> out;
  // Looks at one level only and throws if the folder does not exist, so callers create it first.
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string bytes = read_bytes(e.path());
    out[e.path().filename().string()] =
        std::to_string(bytes.size()) + " bytes, hash " + std::to_string(std::hash<std::string>{}(bytes));
  }
  return out;
}

// Each command first runs with too little room and must leave the folder as it was, then runs
// again with room and must succeed. The first case overwrites an existing file; the others add a
// new one.
TEST_F(MediaFiles, AFullDiskKeepsTheOldFileLeavesNothingBehindAndSaysSo) {
  support::TempDir src;
  const std::string picture(90'000, 'n');
  // At 90,000 bytes the picture does not fit into the 40,960 given to ScopedFullDisk, so the write
  // fails while storing the data.
  write_bytes(src.path() / "big.png", picture);
  write_bytes(src.path() / "clip.mp4", picture);
  struct Case {
    std::string command;
    json args;
    std::string kind;
    std::string error;
    bool replaces = false;  // a file of that name is there already
  };
  const json item{{"contentType", "note"}, {"contentId", "n1"}};
  // Adds the arguments of one command to the shared content type and id. It works on a copy, so
  // item stays the same for the next case.
  auto with = [&](json extra) {
    json args = item;
    args.update(extra);
    return args;
  };
  const Case cases[] = {
      {"save_image", with({{"filename", "a.png"}, {"dataBase64", crypto::base64_encode(picture)}}), "image",
       "WRITE_ERROR: Failed to write image: No space left on device (os error 28)", true},
      {"save_image", with({{"filename", "new.png"}, {"dataBase64", crypto::base64_encode(picture)}}), "image",
       "WRITE_ERROR: Failed to write image: No space left on device (os error 28)"},
      {"copy_image_from_path", with({{"srcPath", (src.path() / "big.png").string()}}), "image",
       "COPY_ERROR: Failed to copy image: No space left on device (os error 28)"},
      {"copy_media_from_path",
       with({{"srcPath", (src.path() / "clip.mp4").string()}, {"mediaType", "video"}}), "video",
       "COPY_ERROR: Failed to copy media: No space left on device (os error 28)"},
  };
  const fs::path item_folder = app_dir() / "media" / "note" / "n1";
  // The old a.png differs from the new picture in size and in content, so files_in would notice
  // even a partial overwrite.
  write_bytes(item_folder / "image" / "a.png", std::string(20'000, 'o'));
  // No earlier case creates this folder, and files_in needs it for the snapshot before the video
  // case.
  fs::create_directories(item_folder / "video");
  for (const Case& c : cases) {
    // Taken anew for each case, because the successful second run of an earlier case leaves its
    // file in the same folder.
    const auto before = files_in(item_folder / c.kind);
    {
      // The shortage lasts until the end of this block, so the second run below has room again.
      support::ScopedFullDisk full(app_dir(), 40'960);
      auto r = call(c.command, c.args);
      ASSERT_FALSE(r.ok) << c.command;
      EXPECT_EQ(r.code() + ": " + r.message(), c.error);
      // The old a.png whole, no partial file under the target name, no temporary file.
      EXPECT_EQ(files_in(item_folder / c.kind), before) << c.command;
    }
    // Once there is room the same command works.
    auto r = call(c.command, c.args);
    ASSERT_TRUE(r.ok) << r.value;
    // Compared as a truth value, so that a failure does not print two texts of 90,000 characters.
    EXPECT_TRUE(read_bytes(app_dir() / r.value.get<std::string>()) == picture) << c.command;
    // The image folder holds 1, 2 and 3 files after the first three cases: replacing a.png adds
    // none, the other two add one each.
    EXPECT_EQ(files_in(item_folder / c.kind).size(), before.size() + (c.replaces ? 0 : 1)) << c.command;
  }
}

// The answer is a plain text and not an object with a code, because the call is rejected before
// the command itself runs.
TEST_F(MediaFiles, MissingArgumentsAreTheShellsError) {
  auto r = call("save_image", {{"filename", "a.png"}, {"dataBase64", "AAEC"}, {"contentType", "note"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value,
            "invalid args `contentId` for command `save_image`: command save_image missing required key "
            "contentId");
}

}  // namespace
}  // namespace corvane::notes_test
