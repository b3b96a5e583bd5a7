// The DOCX export as the front end calls it, each document read back with python-docx.

#include <sys/stat.h>

#include <optional>

#include "notes/docx_inspect.hpp"
#include "notes/notes_fixture.hpp"
#include "notes/test_images.hpp"
#include "services/notes/docx_picture.hpp"
#include "services/notes/docx_service.hpp"
#include "utils/crypto.hpp"

namespace corvane::notes_test {
namespace {

using nlohmann::json;

// Checks the DOCX export at three levels: whole documents, picture conversion on raw bytes, and
// the lookup of image keys. For a document, a target path is queued in the scripted dialogs,
// save_docx runs, and the saved file is read back as JSON; one test calls export_docx directly to
// control file rights. The tests index the returned body by position, so the blank paragraphs the
// writer adds count as well. A save with no queued answer counts as cancelled, so the target must
// be queued before the call. The documents go into one temporary folder, which lets tests count
// what is left there.
class DocxExport : public FileCommandsTest {
 protected:
  void SetUp() override {
    // After a fatal failure in SetUp GoogleTest does not run the test body, so a missing
    // python-docx is reported once per test instead of as a row of odd mismatches.
    ASSERT_TRUE(python_docx_available()) << "python3-docx is not installed (scripts/setup)";
  }

  // Exports `html` through save_docx and reads the file back; the "body" list of the inspection.
  json body_of(const std::string& html, json images = json::object()) {
    // A new name per call (doc1.docx, doc2.docx) keeps a test's second export from being confused
    // with its first.
    auto target = out_.path() / ("doc" + std::to_string(++count_) + ".docx");
    app_.scripted_dialogs().answers.push_back(target);
    auto r = call("save_docx", {{"html", html}, {"defaultName", "note.docx"}, {"images", images}});
    EXPECT_TRUE(r.ok) << html << " -> " << r.value;
    // ASSERT needs a function returning void, so a failed export gives an empty list instead.
    // Callers therefore assert on the texts before they index the body.
    if (!r.ok) return json::array();
    auto seen = inspect_docx(target);
    EXPECT_TRUE(seen.value("ok", false)) << seen.dump();
    return seen.value("body", json::array());
  }
  // The texts of the body's paragraphs.
  static std::vector<std::string> texts(const json& body) {
    std::vector<std::string> out;
    // Each body item gives exactly one entry, with a fixed placeholder for whatever is not a
    // paragraph, so positions here are also positions in the body.
    for (const auto& item : body)
      out.push_back(item.value("type", "") == "p" ? item["text"].get<std::string>() : "<table>");
    return out;
  }

  support::TempDir out_;
  int count_ = 0;
};

// Labels whatever it gets as image/png, including the SVG text and the cut-off PNG used further
// down, so there the bytes contradict or fall short of the label.
std::string data_url(const std::string& bytes) {
  return "data:image/png;base64," + crypto::base64_encode(bytes);
}

TEST_F(DocxExport, TheInlineContentOfAParagraphIsOneParagraphOfRuns) {
  // The space between two pieces of text stays, on the end of the first (not under a link's line).
  auto body = body_of(
      "<p>Hello <strong>world</strong>!</p><p>a<b>b</b> <a href=u>link</a> c<br>next</p><b>x</b><i> y</i>");
  // The bold and italic pieces after the last paragraph have no block around them, yet they are
  // gathered into one paragraph, "x y".
  ASSERT_EQ(texts(body), (std::vector<std::string>{"Hello world!", "ab link c\nnext", "x y"}));
  ASSERT_EQ(body[0]["runs"].size(), 3u);
  EXPECT_EQ(body[0]["runs"][0]["text"], "Hello ");
  EXPECT_FALSE(body[0]["runs"][0]["bold"]);
  EXPECT_EQ(body[0]["runs"][1]["text"], "world");
  EXPECT_TRUE(body[0]["runs"][1]["bold"]);
  EXPECT_EQ(body[0]["indent"], nullptr);
  const auto& runs = body[1]["runs"];
  // The six runs are "a", "b ", "link", " c", the line break and "next". The space before the link
  // ends run 1, while the one after it starts run 3, which keeps it out of the link's underline.
  ASSERT_EQ(runs.size(), 6u);
  EXPECT_EQ(runs[1]["text"], "b ");
  EXPECT_EQ(runs[2]["text"], "link");
  EXPECT_EQ(runs[2]["color"], "0563C1");
  EXPECT_EQ(runs[3]["text"], " c");
  EXPECT_EQ(runs[4]["breaks"], json::array({"textWrapping"}));
  EXPECT_TRUE(body[2]["runs"][0]["bold"]);
  EXPECT_TRUE(body[2]["runs"][1]["italic"]);
}

TEST_F(DocxExport, HeadingsSizeTheirRunsAndTheParagraphMark) {
  // Word shows text by its runs' properties: a size and bold on the paragraph mark alone left headings
  // plain.
  auto body = body_of("<h1>Title</h1><h2></h2><h3>a<br>b</h3><h4>x <code>y</code> <i>z</i></h4>");
  // A heading with text is followed by a blank paragraph, while the empty h2 adds just one
  // paragraph in all. That puts the h3 at index 3 and the h4 at index 5.
  ASSERT_EQ(texts(body), (std::vector<std::string>{"Title", "", "", "a\nb", "", "x y z", ""}));
  // Sizes are in half-points, as WordprocessingML stores them: 48 is 24 pt for h1, 32 is 16 pt for
  // h3 and 28 is 14 pt for h4.
  EXPECT_EQ(body[0]["mark_size"], 48);
  EXPECT_TRUE(body[0]["mark_bold"]);
  EXPECT_EQ(body[0]["runs"][0]["size"], 48);
  EXPECT_TRUE(body[0]["runs"][0]["bold"]);
  EXPECT_EQ(body[1]["runs"].size(), 0u);
  EXPECT_EQ(body[3]["mark_size"], 32);
  EXPECT_EQ(body[3]["runs"][0]["size"], 32);
  EXPECT_EQ(body[3]["runs"][1]["breaks"], json::array({"textWrapping"}));
  EXPECT_EQ(body[3]["runs"][2]["size"], 32);
  // Code keeps its own font and size; italic stays.
  const auto& runs = body[5]["runs"];
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0]["size"], 28);
  // The code run stays at 20 (10 pt) instead of growing to the heading's 28, but it does take on
  // the heading's bold.
  EXPECT_EQ(runs[1]["size"], 20);
  EXPECT_EQ(runs[1]["font"], "Consolas");
  EXPECT_TRUE(runs[1]["bold"]);
  EXPECT_TRUE(runs[2]["italic"]);
  EXPECT_TRUE(runs[2]["bold"]);
}

TEST_F(DocxExport, AListItemIsItsBulletAndItsContentInOneParagraph) {
  auto body = body_of(
      "<ul><li>One</li></ul><ol><li><ul><li>Two <b>2</b></li></ul></li></ol><blockquote><ul><li>Q</li></ul>"
      "</blockquote><ul><li><p>loose</p><p>second</p></li><li><pre>c</pre></li></ul>"
      // "- a\n-\n\nPara after": an empty item ends its bullet.
      "<ul><li>a</li><li></li></ul><p>Para after</p>");
  // The later checks count on these positions: the blank at 4 follows the quote, the one at 9 the
  // code block. The item of the ordered list gets a bullet as well, not a number.
  ASSERT_EQ(texts(body), (std::vector<std::string>{"• One", "• ", "• Two 2", "• Q", "", "• loose", "second",
                                                   "• ", "c", "", "• a", "• ", "Para after"}));
  // The empty item before it must not pull this paragraph onto its bullet or into its indent.
  EXPECT_EQ(body[12]["indent"], nullptr);
  EXPECT_EQ(body[0]["indent"], 1080);
  EXPECT_EQ(body[0]["runs"][0]["text"], "• ");
  EXPECT_EQ(body[0]["runs"][0]["bold"], false);
  EXPECT_EQ(body[1]["indent"], nullptr);  // an item whose content is a list keeps its bullet alone
  // One list level deeper adds 720: 1080 + 720 = 1800.
  EXPECT_EQ(body[2]["indent"], 1800);
  // Run 0 is the bullet and run 1 is "Two ", which leaves the bold "2" as run 2.
  EXPECT_TRUE(body[2]["runs"][2]["bold"]);
  EXPECT_EQ(body[3]["indent"], 720);  // the quote's indent wins
  EXPECT_EQ(body[5]["indent"], 1080);
  // A later paragraph of the same item has no bullet but stays aligned with the item.
  EXPECT_EQ(body[6]["indent"], 1080);
}

TEST_F(DocxExport, QuotesCodeAndLinksCarryTheirStyles) {
  auto body = body_of(
      "<blockquote><p>Q</p></blockquote><pre><code>line one\nline two</code></pre><p>x <code>y</code></p>"
      "<a href=u>go</a><hr><b><a href=v>Read <i>more</i></a></b>");
  // The blanks at 1 and 3 follow the quote and the code block; the one at 6 comes from the
  // horizontal rule.
  ASSERT_EQ(texts(body),
            (std::vector<std::string>{"Q", "", "line one line two", "", "x y", "go", "", "Readmore"}));
  EXPECT_EQ(body[0]["indent"], 720);
  EXPECT_EQ(body[0]["runs"][0]["color"], "666666");

  const auto& code = body[2]["runs"][0];
  EXPECT_EQ(code["font"], "Consolas");
  // Naming just these two slots leaves the East Asian slot alone, so Chinese text in code is not
  // set in Consolas.
  EXPECT_EQ(code["font_slots"], json::array({"ascii", "hAnsi"}));
  EXPECT_EQ(code["size"], 20);
  EXPECT_EQ(code["shd"], (json{{"val", "clear"}, {"color", "F5F5F5"}, {"fill", "FFFFFF"}}));

  EXPECT_EQ(body[4]["runs"][0]["font"], nullptr);
  const auto& inline_code = body[4]["runs"][1];
  EXPECT_EQ(inline_code["font"], "Consolas");
  EXPECT_EQ(inline_code["size"], 20);
  EXPECT_EQ(inline_code["shd"], nullptr);

  const auto& link = body[5]["runs"][0];
  EXPECT_EQ(link["color"], "0563C1");
  EXPECT_EQ(link["underline"], "True");
  // A link is styled text without a hyperlink element: color and underline are there, but nothing
  // to follow.
  EXPECT_EQ(body[5]["hyperlinks"], 0);
  // Bold from around the link reaches the link's run; italic from inside it does not.
  EXPECT_TRUE(body[7]["runs"][0]["bold"]);
  EXPECT_FALSE(body[7]["runs"][0]["italic"]);
}

TEST_F(DocxExport, PicturesKeepTheirPixelSizeAndFallBackToTheirAlt) {
  std::string png = make_image(ImageFormat::Png, 3, 2);
  std::string jpeg = make_image(ImageFormat::Jpeg, 40, 30);
  // The second entry is found for the source img(1).png through its percent-decoded key, and it
  // shows that bare base64 without a data prefix is accepted. The third has a newline after its
  // eighth base64 character, which makes it undecodable.
  json images{{"a.png", data_url(png)},
              {"img%281%29.png", crypto::base64_encode(jpeg)},
              {"broken.png", "data:image/png;base64," + crypto::base64_encode(png).substr(0, 8) + "\n" +
                                 crypto::base64_encode(png).substr(8)},
              {"nopad.png", "QUJD"}};
  // Three characters are one short of a base64 group of four, and the missing padding is not
  // forgiven, so this picture falls back to its alt text.
  images["nopad.png"] = "QUI";
  auto body = body_of(
      "<img src=a.png><img src=img(1).png><img src=missing.png alt=cat><img src=missing.png>"
      "<img src=missing.png alt=''><img src=broken.png alt=dog><img src=nopad.png alt=pad>"
      "<h1>t<img src=missing.png alt=cat></h1><table><tr><td><img src=a.png>c</td></tr></table>",
      images);
  // A missing picture with no alt, or with an empty one, leaves no paragraph at all, which is why
  // the dog comes right after the cat.
  ASSERT_EQ(texts(body), (std::vector<std::string>{"", "", "[图片: cat]", "[图片: dog]", "[图片: pad]", "t",
                                                   "", "<table>"}));
  // One pixel at 96 dpi is 914400 / 96 = 9525 EMU, so 3 by 2 pixels become 28575 by 19050. The
  // bytes are taken from the result itself because just size and type are being pinned.
  EXPECT_EQ(body[0]["runs"][0]["picture"], (json{{"cx", 3 * 9525},
                                                 {"cy", 2 * 9525},
                                                 {"type", "image/png"},
                                                 {"bytes", body[0]["runs"][0]["picture"]["bytes"]}}));
  EXPECT_EQ(body[1]["runs"][0]["picture"]["cx"], 40 * 9525);
  EXPECT_EQ(body[1]["runs"][0]["picture"]["cy"], 30 * 9525);
  EXPECT_EQ(body[2]["runs"][0]["color"], "999999");
  EXPECT_TRUE(body[2]["runs"][0]["italic"]);
  EXPECT_EQ(body[5]["runs"].size(), 1u);  // no alt text inside a heading
  // The indices are row, cell and paragraph. Inside a cell the picture shares its paragraph with
  // the text, whereas in the body each picture has one of its own.
  const auto& cell = body[7]["rows"][0][0][0];
  ASSERT_EQ(cell["runs"].size(), 2u);
  EXPECT_EQ(cell["runs"][0]["picture"]["cx"], 3 * 9525);
}

TEST_F(DocxExport, TablesTakeTheirRowsInDocumentOrderWithTheWritersDefaults) {
  auto body = body_of(
      "<table><tfoot><tr><td>f</td></tr></tfoot><tr><td>d</td></tr><thead><tr><th>h</th></tr></thead>"
      "<tbody><tr><td>b1</td></tr><tr><td>b2</td></tr></tbody></table>"
      "<table><tr><th>H</th><td></td></tr><tr></tr><tr><td><b>b</b> <a>l</a></td></tr></table>");
  ASSERT_EQ(texts(body), (std::vector<std::string>{"<table>", "<table>"}));
  std::vector<std::string> order;
  // Source order holds even where a browser would move the header rows to the top and the footer
  // rows to the bottom.
  for (const auto& row : body[0]["rows"]) order.push_back(row[0][0]["text"]);
  EXPECT_EQ(order, (std::vector<std::string>{"f", "d", "h", "b1", "b2"}));
  EXPECT_TRUE(body[0]["rows"][2][0][0]["mark_bold"]);

  const auto& t = body[1];
  // The source has three rows, but the middle one has no cells and is left out, so "b l" is found
  // in row 1.
  ASSERT_EQ(t["rows"].size(), 2u);
  EXPECT_EQ(t["alignment"], 0);  // left
  // Each entry is style, width and color. WordprocessingML counts border widths in eighths of a
  // point, so 2 is a quarter point.
  for (const char* edge : {"top", "left", "bottom", "right", "insideH", "insideV"})
    EXPECT_EQ(t["borders"][edge], json::array({"single", "2", "000000"})) << edge;
  const auto& th = t["rows"][0][0][0];
  EXPECT_EQ(th["text"], "H");
  EXPECT_TRUE(th["mark_bold"]);
  EXPECT_FALSE(th["runs"][0]["bold"]);
  // An empty cell still needs its one paragraph, since WordprocessingML requires a cell to end
  // with one; it just has no runs.
  EXPECT_EQ(t["rows"][0][1][0]["text"], "");
  EXPECT_EQ(t["rows"][0][1][0]["runs"].size(), 0u);
  EXPECT_EQ(t["rows"][1][0][0]["text"], "b l");
}

// A note as people write it, in the HTML the page's markdown renderer makes of it.
TEST_F(DocxExport, ANoteKeepsItsShape) {
  std::string png = make_image(ImageFormat::Png, 8, 6);
  auto body = body_of(
      "<h1>4h 复盘</h1>\n<ul>\n<li><strong>MACD金叉</strong> 在 4h 上出现</li>\n<li>止损用 "
      "<code>ATR*2</code>，见 "
      "<a "
      "href=\"https://example.com/a?b=1&amp;c=2\">说明</a></li>\n</ul>\n<table>\n<thead>\n<tr>\n<th>品种</"
      "th>\n"
      "<th>胜率</th>\n</tr>\n</thead>\n<tbody><tr>\n<td>BTC</td>\n<td>61%</td>\n</tr>\n</tbody></table>\n"
      "<blockquote>\n<p>不追高，<strong>等回踩</strong></p>\n</blockquote>\n<p><img src=\"pic.png\" "
      "alt=\"图\"></p>\n",
      {{"pic.png", data_url(png)}});
  // The newlines between the tags leave no paragraphs behind. The blanks at 1 and 6 follow the
  // heading and the quote, and the one at 7 is the picture, which has no text.
  ASSERT_EQ(texts(body),
            (std::vector<std::string>{"4h 复盘", "", "• MACD金叉 在 4h 上出现", "• 止损用 ATR*2，见 说明",
                                      "<table>", "不追高，等回踩", "", ""}));
  EXPECT_EQ(body[0]["mark_size"], 48);
  const auto& first = body[2]["runs"];
  ASSERT_EQ(first.size(), 3u);
  EXPECT_TRUE(first[1]["bold"]);
  EXPECT_EQ(body[2]["indent"], 1080);
  const auto& second = body[3]["runs"];
  // The five runs are the bullet, the text before the code, the code, the text after it and the
  // link, hence indices 2 and 4 below.
  ASSERT_EQ(second.size(), 5u);
  EXPECT_EQ(second[2]["font"], "Consolas");
  EXPECT_EQ(second[4]["color"], "0563C1");
  const auto& table = body[4]["rows"];
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table[0][0][0]["text"], "品种");
  EXPECT_TRUE(table[0][1][0]["mark_bold"]);
  EXPECT_EQ(table[1][1][0]["text"], "61%");
  EXPECT_EQ(body[5]["indent"], 720);
  EXPECT_EQ(body[5]["runs"][1]["color"], "666666");
  EXPECT_TRUE(body[5]["runs"][1]["bold"]);
  EXPECT_EQ(body[7]["runs"][0]["picture"]["cx"], 8 * 9525);
}

TEST_F(DocxExport, AnyHtmlGivesADocumentThatOpens) {
  // With 100000 unclosed levels, a reader, writer or destructor that recursed once per level would
  // risk running out of stack. The text and its bold still have to come through.
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<b>";
  deep += "deep";
  auto body = body_of(deep);
  ASSERT_EQ(texts(body), (std::vector<std::string>{"deep"}));
  EXPECT_TRUE(body[0]["runs"][0]["bold"]);

  // Characters XML 1.0 forbids are dropped; markup characters are escaped.
  auto text =
      body_of(std::string("<p>a\x01\x1f"
                          "b\xEF\xBF\xBE"
                          "c &amp; <i>\"d\" & 'e' ></i></p>"));
  // The control characters and U+FFFE (bytes EF BF BE) vanish, giving "abc". Entities are not
  // decoded, so "&amp;" stays as typed. The literal above is split because a "b" or "c" right
  // after a hex escape would be read as another hex digit.
  EXPECT_EQ(texts(text), (std::vector<std::string>{"abc &amp; \"d\" & 'e' >"}));
  EXPECT_EQ(texts(body_of("")), std::vector<std::string>{});
  // The capital P does not match the open paragraph, and a closing tag that matches nothing ends
  // the reading, so "more" is not exported.
  EXPECT_EQ(texts(body_of("<p>hi</P>more")), (std::vector<std::string>{"hi"}));
  EXPECT_EQ(texts(body_of("<div a='1\" b=<>x")).size(), 1u);
}

TEST_F(DocxExport, CancelDialogErrorsAndBadArguments) {
  auto target = out_.path() / "x.docx";
  // No answer has been queued, which the scripted dialogs treat as the user cancelling.
  auto cancelled = call("save_docx", {{"html", "<p>x</p>"}, {"defaultName", ""}, {"images", json::object()}});
  EXPECT_EQ(cancelled.code(), "CANCELLED");
  EXPECT_EQ(cancelled.message(), "User cancelled");
  EXPECT_EQ(app_.scripted_dialogs().asked.back(), "save_file:");
  ASSERT_EQ(app_.scripted_dialogs().filters.back().size(), 1u);
  EXPECT_EQ(app_.scripted_dialogs().filters.back()[0].name, "Word Document");
  EXPECT_EQ(app_.scripted_dialogs().filters.back()[0].extensions, std::vector<std::string>{"docx"});

  // Compared after the loop to prove that bad arguments are refused before a dialog is shown.
  auto asked = app_.scripted_dialogs().asked.size();
  // Null, an array, and an object whose value is a number: none of them maps names to strings.
  for (json images : {json(nullptr), json::array(), json{{"a", 1}}}) {
    auto r = call("save_docx", {{"html", "x"}, {"defaultName", "n"}, {"images", images}});
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.value.is_string()) << r.value;
  }
  EXPECT_EQ(app_.scripted_dialogs().asked.size(), asked);

  app_.scripted_dialogs().closed = true;
  auto closed = call("save_docx", {{"html", "x"}, {"defaultName", "n"}, {"images", json::object()}});
  EXPECT_EQ(closed.code(), "DIALOG_ERROR");
  EXPECT_EQ(closed.message(), "Dialog channel closed");
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(DocxExport, AnUndecodablePictureFailsTheExportAndWritesNothing) {
  auto target = out_.path() / "kept.docx";
  // Earlier content in the target makes even a brief truncation visible.
  write_bytes(target, "earlier");
  // The first is not an accepted picture format. The second starts as a valid PNG but breaks off
  // at 60 bytes, before its data is complete.
  for (std::string bytes : {std::string("<svg xmlns='http://www.w3.org/2000/svg'/>"),
                            make_image(ImageFormat::Png, 4, 4).substr(0, 60)}) {
    app_.scripted_dialogs().answers.push_back(target);
    auto r = call("save_docx", {{"html", "<p>x</p><img src=s.svg>"},
                                {"defaultName", "n"},
                                {"images", {{"s.svg", data_url(bytes)}}}});
    // Text that is not valid base64 falls back to the alt text, but base64 that decodes to
    // something other than a picture stops the whole export.
    EXPECT_EQ(r.code(), "INTERNAL");
    EXPECT_TRUE(r.message().starts_with("Task join error: ")) << r.message();
    EXPECT_EQ(read_bytes(target), "earlier");
  }
  // Just kept.docx may be there, with no partial or temporary file beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(out_.path()), fs::directory_iterator()), 1);
}

TEST_F(DocxExport, AWriteFailureIsADocxErrorAndReplacingKeepsNoTemporaryFile) {
  // The parent folder does not exist, and the export does not create it.
  app_.scripted_dialogs().answers.push_back(out_.path() / "missing-dir" / "x.docx");
  auto r = call("save_docx", {{"html", "<p>x</p>"}, {"defaultName", "n"}, {"images", json::object()}});
  EXPECT_EQ(r.code(), "DOCX_ERROR");
  EXPECT_TRUE(r.message().starts_with("Failed to write file: ")) << r.message();

  auto target = out_.path() / "again.docx";
  write_bytes(target, "earlier");
  app_.scripted_dialogs().answers.push_back(target);
  EXPECT_TRUE(
      call("save_docx", {{"html", "<p>new</p>"}, {"defaultName", "n"}, {"images", json::object()}}).ok);
  EXPECT_EQ(texts(inspect_docx(target)["body"]), std::vector<std::string>{"new"});
  // The single entry is again.docx: the replacement left nothing beside it, and the failed export
  // before it made neither folder nor file.
  EXPECT_EQ(std::distance(fs::directory_iterator(out_.path()), fs::directory_iterator()), 1);
}

// What the user may not write is refused; a file they may write in a folder where nothing can be made
// beside it is written in place. Run here on the test's own thread, which meets file modes as a user does
// even when the tests run as root.
TEST_F(DocxExport, ReadOnlyTargetsAreRefusedAndFilesOfReadOnlyFoldersWrittenInPlace) {
  // One row describes what is there before the export and whether the export may succeed. A folder
  // mode of 0555 lets entries be read but not created, renamed or removed.
  struct Case {
    const char* name;
    std::optional<fs::perms> existing;  // the file there before, with this mode
    fs::perms folder;
    bool written;
  };
  using P = fs::perms;
  const Case cases[] = {
      {"read-only file", P(0444), P(0755), false},
      {"writable file, read-only folder", P(0640), P(0555), true},
      {"new file, read-only folder", std::nullopt, P(0555), false},
  };
  for (const auto& c : cases) {
    const fs::path folder = out_.path() / c.name;
    const fs::path target = folder / "note.docx";
    fs::create_directories(folder);
    if (c.existing) {
      write_bytes(target, "earlier");
      fs::permissions(target, *c.existing);
    }
    // The folder is locked after the file has been put in it; the other way round an ordinary user
    // could not create the file.
    fs::permissions(folder, c.folder);
    std::optional<std::string> failure;
    {
      // Covers the export alone, so the setup before it and the cleanup after it run with the
      // test's usual rights.
      support::WithoutFileOverrides as_a_user;
      // nullopt means success; otherwise the string is the failure message.
      failure = notes::export_docx("<p>x</p>", target, {}, false);
    }
    // Write access comes back before the checks, so that the temporary folder can be emptied at
    // the end.
    fs::permissions(folder, P(0755));
    if (c.written) {
      EXPECT_EQ(failure, std::nullopt) << c.name;
      EXPECT_EQ(texts(inspect_docx(target)["body"]), std::vector<std::string>{"x"}) << c.name;
      // The mask keeps the nine read, write and execute bits and drops set-id and sticky bits from
      // the comparison.
      EXPECT_EQ(fs::status(target).permissions() & P::all, *c.existing) << c.name;
    } else {
      EXPECT_EQ(failure, "Failed to write file: Permission denied (os error 13)") << c.name;
      if (c.existing) EXPECT_EQ(read_bytes(target), "earlier") << c.name;
    }
    // One entry if a file was there before, none otherwise: a refused export must not leave a
    // temporary file either.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), c.existing ? 1 : 0)
        << c.name;
  }
}

// The mode a file of the export ends with, and whether the path is still a symbolic link.
TEST_F(DocxExport, TheDocumentKeepsTheTargetsModeAndGoesWhereALinkPoints) {
  struct Case {
    const char* name;
    std::optional<fs::perms> existing;  // the file there before, with this mode
    mode_t umask;
    fs::perms expected;
  };
  using P = fs::perms;
  // A new file gets 0666 less the umask: 022 gives 0644 and 077 gives 0600. An existing file's
  // mode wins over the umask, so 0664 survives 077, which would have cut a new file to 0600.
  const Case cases[] = {
      {"new file", std::nullopt, 022, P(0644)},
      {"new file, private umask", std::nullopt, 077, P(0600)},
      {"shared file", P(0664), 077, P(0664)},
      {"read-only for others", P(0640), 022, P(0640)},
  };
  for (const auto& c : cases) {
    auto target = out_.path() / (std::string(c.name) + ".docx");
    if (c.existing) {
      write_bytes(target, "earlier");
      fs::permissions(target, *c.existing);
    }
    // The umask belongs to the whole process, so it is put back right after the call, before
    // anything else creates files under it.
    const mode_t old_mask = ::umask(c.umask);
    app_.scripted_dialogs().answers.push_back(target);
    auto r = call("save_docx", {{"html", "<p>x</p>"}, {"defaultName", "n"}, {"images", json::object()}});
    ::umask(old_mask);
    EXPECT_TRUE(r.ok) << c.name << ": " << r.value;
    EXPECT_EQ(fs::status(target).permissions() & P::all, c.expected) << c.name;
    EXPECT_EQ(texts(inspect_docx(target)["body"]), std::vector<std::string>{"x"}) << c.name;
  }

  // Links: to a file in another folder (relative), through a second link, and to a file not there yet.
  auto files = out_.path() / "files";
  fs::create_directories(files);
  write_bytes(files / "kept.docx", "earlier");
  fs::permissions(files / "kept.docx", P(0640));
  // A relative link is resolved from the folder that holds the link, not from the working
  // directory.
  fs::create_symlink("files/kept.docx", out_.path() / "link.docx");
  fs::create_symlink("link.docx", out_.path() / "link-of-link.docx");
  fs::create_symlink(files / "later.docx", out_.path() / "dangling.docx");
  // Each export writes the link's own name as its text, which shows who wrote last: kept.docx is
  // reached by the first two links, so it ends up with "link-of-link.docx".
  for (const char* link : {"link.docx", "link-of-link.docx", "dangling.docx"}) {
    app_.scripted_dialogs().answers.push_back(out_.path() / link);
    auto r = call(
        "save_docx",
        {{"html", std::string("<p>") + link + "</p>"}, {"defaultName", "n"}, {"images", json::object()}});
    EXPECT_TRUE(r.ok) << link << ": " << r.value;
    // Renaming a finished file over the chosen path would turn the link into a plain file and
    // leave the file it points at unchanged.
    EXPECT_TRUE(fs::is_symlink(out_.path() / link)) << link;
    EXPECT_EQ(texts(inspect_docx(out_.path() / link)["body"]), std::vector<std::string>{link});
  }
  EXPECT_EQ(texts(inspect_docx(files / "kept.docx")["body"]), std::vector<std::string>{"link-of-link.docx"});
  EXPECT_EQ(fs::status(files / "kept.docx").permissions() & P::all, P(0640));
  EXPECT_EQ(texts(inspect_docx(files / "later.docx")["body"]), std::vector<std::string>{"dangling.docx"});
  // Nothing is left beside the files.
  EXPECT_EQ(std::distance(fs::directory_iterator(files), fs::directory_iterator()), 2);

  // The two links point at each other, so following them never reaches a file. The export must
  // give up with an error instead of looping.
  fs::create_symlink("loop-b.docx", out_.path() / "loop-a.docx");
  fs::create_symlink("loop-a.docx", out_.path() / "loop-b.docx");
  app_.scripted_dialogs().answers.push_back(out_.path() / "loop-a.docx");
  auto loop = call("save_docx", {{"html", "<p>x</p>"}, {"defaultName", "n"}, {"images", json::object()}});
  EXPECT_EQ(loop.code(), "DOCX_ERROR");
  EXPECT_TRUE(loop.message().starts_with("Failed to write file: ")) << loop.message();
}

TEST(DocxPictures, EveryAcceptedFormatIsStoredAsPng) {
  for (auto format : {ImageFormat::Png, ImageFormat::Jpeg, ImageFormat::Gif, ImageFormat::Bmp,
                      ImageFormat::Webp, ImageFormat::Tiff}) {
    // The GIF is checked as 1 by 1 although 5 by 3 is asked for, so the requested size does not
    // apply to that format.
    bool gif = format == ImageFormat::Gif;
    std::string bytes = make_image(format, 5, 3);
    auto size = notes::probe_picture(bytes);
    EXPECT_EQ(size.width, gif ? 1u : 5u);
    EXPECT_EQ(size.height, gif ? 1u : 3u);
    int w = 0, h = 0;
    std::string rgba = decode_png_rgba(notes::picture_to_png(bytes), w, h);
    EXPECT_EQ(w, static_cast<int>(size.width));
    EXPECT_EQ(h, static_cast<int>(size.height));
    if (format != ImageFormat::Jpeg && !gif) {
      // With four bytes per pixel, (w - 1) * 4 is the red byte of the first row's last pixel:
      // offset 16 for w = 5. The cast matters because a signed char would hold 255 as -1.
      EXPECT_EQ(static_cast<unsigned char>(rgba[(w - 1) * 4]), 255);  // lossless: the gradient's red end
    }
  }
}

TEST(DocxPictures, OversizedAndForeignBytesAreRefused) {
  // A PNG header that claims 20000 × 6000 pixels (120 megapixels).
  std::string big("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\x4e\x20\0\0\x17\x70\x08\x02\0\0\0\0\0\0\0", 33);
  // The 33 bytes are the signature (8), chunk length and type (8), header data (13) and checksum
  // (4), with 0x4e20 = 20000 and 0x1770 = 6000. No pixel data follows, so nothing needs decoding
  // to refuse it.
  EXPECT_THROW(notes::probe_picture(big), notes::PictureError);
  EXPECT_THROW(notes::probe_picture("<svg/>"), notes::PictureError);
  EXPECT_THROW(notes::probe_picture(""), notes::PictureError);
  // A correct signature with nothing behind it is still not a picture.
  EXPECT_THROW(notes::picture_to_png("GIF89a"), notes::PictureError);
}

TEST(DocxImages, KeysMatchExactlyFirstThenPercentDecoded) {
  notes::ImageMap images{{"a%20b.png", crypto::base64_encode("decoded")},
                         {"a b.png", crypto::base64_encode("exact")},
                         {"%E5%9B%BE.png", crypto::base64_encode("latin1")},
                         {"%+A.png", crypto::base64_encode("plus")}};
  notes::ImageLookup lookup(images);
  // "a%20b.png" also decodes to this name, but the exact key is tried first and wins.
  EXPECT_EQ(lookup.embed_image("a b.png"), "exact");
  EXPECT_EQ(lookup.embed_image("a%20b.png"), "decoded");
  // Each escaped byte becomes a character of its own: E5, 9B and BE turn into U+00E5, U+009B and
  // U+00BE, written here in UTF-8. They are not joined into the single character those three bytes
  // would form as UTF-8.
  EXPECT_EQ(lookup.embed_image("\xC3\xA5\xC2\x9B\xC2\xBE.png"), "latin1");
  // A plus sign is accepted before the hex digit, so "%+A" is 10, a newline.
  EXPECT_EQ(lookup.embed_image("\n.png"), "plus");
  EXPECT_EQ(lookup.embed_image("missing"), std::nullopt);
  // Escapes that are cut short or not hexadecimal are kept as written.
  EXPECT_EQ(notes::percent_decode_key("100%"), "100%");
  EXPECT_EQ(notes::percent_decode_key("%zz%4"), "%zz%4");
  notes::ImageMap empty;
  EXPECT_EQ(notes::ImageLookup(empty).embed_image(""), std::nullopt);
}

}  // namespace
}  // namespace corvane::notes_test
