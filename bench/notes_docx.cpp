// The note workspace's hot paths: the HTML reader and the DOCX renderer on large notes, deep nesting,
// the pictures of a DOCX (on the pool and on one thread), and the unused-media clean-up.

#include <benchmark/benchmark.h>

#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "services/notes/docx_document.hpp"
#include "services/notes/docx_service.hpp"
#include "services/notes/html_reader.hpp"
#include "services/notes/media_files.hpp"
#include "utils/crypto.hpp"

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

namespace fs = std::filesystem;
using namespace corvane;

namespace {

// A note of about `bytes` bytes mixing the elements a real note holds.
std::string note_html(std::size_t bytes) {
  const std::string block =
      "<h2>Section title</h2><p>Some <strong>bold</strong> and <em>italic</em> text with a "
      "<a href=\"https://example.com\">link</a> and <code>inline code</code>.</p>"
      "<ul><li>first item</li><li>second <b>item</b><ul><li>nested</li></ul></li></ul>"
      "<blockquote><p>A quoted line that goes on for a while.</p></blockquote>"
      "<pre><code>int main() {\n  return 0;\n}</code></pre>"
      "<table><tr><th>Name</th><th>Value</th></tr><tr><td>x</td><td>42</td></tr></table>"
      "<p>Chinese text 中文内容 and entities &amp; &lt;tags&gt;.</p><!-- a comment --><hr>";
  std::string out;
  // The loop appends whole blocks, so no tag is cut and the last one may pass `bytes` by up to
  // block.size() - 1. Reserving one extra block covers that without a reallocation.
  out.reserve(bytes + block.size());
  while (out.size() < bytes) out += block;
  return out;
}

// Times the full path from HTML text to document XML: tokenize, render into the renderer's own
// document, then write that out. Reader and renderer are made anew in each round, so no blocks
// pile up from one round to the next.
void BM_ReadAndRender(benchmark::State& state) {
  // The argument is in units of 1 << 20 bytes, so 10 asks for at least 10,485,760 bytes.
  std::string html = note_html(static_cast<std::size_t>(state.range(0)) << 20);
  notes::ImageMap images;
  for (auto _ : state) {
    notes::HtmlReader reader(html);
    auto nodes = notes::tokenize_html(reader);
    notes::DocxRenderer renderer(images);
    renderer.render_blocks(nodes, {}, renderer.document().items);
    benchmark::DoNotOptimize(notes::docx_document_xml(renderer.document()));
  }
  // Uses the real length of the note, which can be slightly above the size asked for.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(html.size()));
}
// A fixed number of rounds for every size, so each size is measured in the same allocator state.
BENCHMARK(BM_ReadAndRender)->Arg(1)->Arg(10)->Iterations(5)->Unit(benchmark::kMillisecond);

// Tokenizes once ahead of the loop and renders the same nodes in each round. Neither reading nor
// writing the XML is timed, so comparing with BM_ReadAndRender shows what those two stages add.
void BM_RenderOnly(benchmark::State& state) {
  std::string html = note_html(static_cast<std::size_t>(state.range(0)) << 20);
  notes::HtmlReader reader(html);
  auto nodes = notes::tokenize_html(reader);
  notes::ImageMap images;
  for (auto _ : state) {
    notes::DocxRenderer renderer(images);
    renderer.render_blocks(nodes, {}, renderer.document().items);
    benchmark::DoNotOptimize(renderer.document().items.size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(html.size()));
}
BENCHMARK(BM_RenderOnly)->Arg(1)->Arg(10)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_ReadOnly(benchmark::State& state) {
  std::string html = note_html(static_cast<std::size_t>(state.range(0)) << 20);
  for (auto _ : state) {
    notes::HtmlReader reader(html);
    // The returned nodes are a temporary that dies at the end of this statement, so freeing them
    // is part of the measured time.
    benchmark::DoNotOptimize(notes::tokenize_html(reader));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(html.size()));
}
BENCHMARK(BM_ReadOnly)->Arg(1)->Arg(10)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_DeepNesting(benchmark::State& state) {
  std::string html;
  // Opens 200,000 elements and closes none, which puts the text at the very bottom. Code that
  // recursed once per level could run out of stack here, so keep that in mind when changing the
  // reader or renderer.
  for (int i = 0; i < 100000; ++i) html += "<div><b>";
  html += "deep";
  for (auto _ : state) {
    notes::HtmlReader reader(html);
    auto nodes = notes::tokenize_html(reader);
    notes::ImageMap images;
    notes::DocxRenderer renderer(images);
    renderer.render_blocks(nodes, {}, renderer.document().items);
    benchmark::DoNotOptimize(renderer.document().items.size());
  }
}
BENCHMARK(BM_DeepNesting)->Unit(benchmark::kMillisecond);

// One 12-megapixel photo-like JPEG (4000 × 3000), made once.
const std::string& photo() {
  // The lambda runs on the first call only. The string then lives until the program exits, so
  // pictures may hold its address.
  static const std::string jpeg = [] {
    const int w = 4000, h = 3000;
    std::vector<unsigned char> rgb(static_cast<std::size_t>(w) * h * 3);
    // A fixed seed gives the same noise, and so the same pixels, in each run.
    std::mt19937 rng(7);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        // Rows are packed with three bytes per pixel: x = 2, y = 1 starts at (4000 + 2) * 3 =
        // 12006.
        auto* p = &rgb[(static_cast<std::size_t>(y) * w + x) * 3];
        int noise = static_cast<int>(rng() % 24);
        // The gradient reaches 254 and the noise 23, so the sum can pass 255 and the mask wraps
        // it: at x = 3999, 254 + 23 = 277 becomes 21.
        p[0] = static_cast<unsigned char>((x * 255 / w + noise) & 0xFF);
        p[1] = static_cast<unsigned char>((y * 255 / h + noise) & 0xFF);
        p[2] = static_cast<unsigned char>(((x + y) / 40 + noise) & 0xFF);
      }
    std::string out;
    // stb hands over the JPEG in pieces, so the callback appends. It has to be a plain function
    // pointer, hence no captures and the string passed through ctx.
    stbi_write_jpg_to_func([](void* ctx, void* data,
                              int n) { static_cast<std::string*>(ctx)->append(static_cast<char*>(data), n); },
                           &out, w, h, 3, rgb.data(), 85);
    return out;
  }();
  return jpeg;
}

// The picture stage of a DOCX with 50 such photos: arg 1 on the TBB pool, 0 on one thread.
void BM_Pictures50x12Mpx(benchmark::State& state) {
  // Fetched before the loop so that making the JPEG is not timed.
  const std::string& jpeg = photo();
  for (auto _ : state) {
    notes::DocxDocument doc;
    // All 50 entries point at the one shared JPEG, and the document is new in each round, so no
    // PNG is left over from an earlier one.
    for (int i = 0; i < 50; ++i) doc.pictures.push_back({&jpeg, 4000, 3000, {}});
    notes::encode_pictures(doc, state.range(0) != 0);
    benchmark::DoNotOptimize(doc.pictures.back().png.size());
  }
}
// Wall-clock time is needed to compare the two runs: the main thread's CPU time would miss work
// done on pool threads.
BENCHMARK(BM_Pictures50x12Mpx)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The expressions of the clean-up over a 1 MB note: arg 1 with JIT, 0 interpreted.
void BM_CleanupReferences(benchmark::State& state) {
  std::string note;
  // Each paragraph adds two new names, such as 7.png and p7.jpg, so no reference repeats.
  for (int i = 0; note.size() < (1u << 20); ++i)
    note += "Paragraph of text with ![image](media/note/1/image/" + std::to_string(i) +
            ".png) and <img class=\"x\" src=\"media/note/1/image/p" + std::to_string(i) +
            ".jpg\"> more words.\n";
  for (auto _ : state) benchmark::DoNotOptimize(notes::referenced_media_names(note, state.range(0) != 0));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(note.size()));
}
BENCHMARK(BM_CleanupReferences)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// The whole clean-up command: 10,000 files (half referenced) against a 1 MB note.
void BM_CleanUnusedMedia(benchmark::State& state) {
  fs::path base = fs::temp_directory_path() / ("corvane-bench-" + std::to_string(::getpid()));
  ::setenv("XDG_DATA_HOME", base.c_str(), 1);
  // The path has to match what the clean-up derives from XDG_DATA_HOME and its "note" and "1"
  // arguments, or it would not find these files.
  fs::path item = base / "com.corvane.app" / "media" / "note" / "1" / "image";
  std::string note;
  // References 0.png to 4999.png, which leaves 5000.png to 9999.png on disk as the unused half.
  for (int i = 0; i < 5000; ++i) note += "![i](media/note/1/image/" + std::to_string(i) + ".png) text\n";
  while (note.size() < (1u << 20)) note += "plain words of the note that hold no reference at all\n";
  for (auto _ : state) {
    // The clean-up removes files, so the folder is filled again before each round, with the clock
    // stopped.
    state.PauseTiming();
    fs::create_directories(item);
    for (int i = 0; i < 10000; ++i) std::ofstream(item / (std::to_string(i) + ".png")) << "x";
    state.ResumeTiming();
    benchmark::DoNotOptimize(notes::clean_unused_media("note", "1", note));
  }
  fs::remove_all(base);
}
// The count is fixed because the untimed creation of 10,000 files would make an automatically
// chosen number of rounds slow.
BENCHMARK(BM_CleanUnusedMedia)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
