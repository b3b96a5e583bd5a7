/*
 * Gives the front end access to media files, the desktop's file manager and dialogs, and Word
 * export. Media commands hand their arguments straight to the notes services. Desktop commands
 * test the path or link first and then use the opener or dialogs of the app, turning their
 * failures into codes such as OPEN_ERROR and DIALOG_ERROR. The export asks for a target first and
 * only then converts on the blocking pool, so a cancelled dialog costs no conversion.
 */
#include "commands/file_commands.hpp"

#include <filesystem>
#include <string>

#include "platform/dialog_closed.hpp"
#include "services/notes/docx_service.hpp"
#include "services/notes/file_manager.hpp"
#include "services/notes/media_files.hpp"

namespace fs = std::filesystem;

namespace corvane {

namespace {

// Whether anything exists at a path given by the front end (links followed); a NUL names nothing.
bool exists_at(const std::string& path) {
  // System calls end a path at the first NUL, so "/tmp" followed by a NUL and "x" would be looked
  // up as "/tmp" and found to exist.
  if (path.find('\0') != std::string::npos) return false;
  std::error_code ec;
  // The error_code overload does not throw when the lookup fails. A missing entry, or a link whose
  // target is gone, comes back as not_found and counts as absent.
  return fs::exists(fs::status(path, ec));
}

// An empty optional becomes JSON null, so a dialog closed without a choice resolves normally
// instead of rejecting.
nlohmann::ordered_json chosen_path(std::optional<fs::path> path) {
  return path ? nlohmann::ordered_json(path->string()) : nlohmann::ordered_json(nullptr);
}

// Calls the picker inside the try, so that a closed dialog channel becomes DIALOG_ERROR. Other
// exceptions pass through unchanged.
template <class F>
nlohmann::ordered_json ask_dialog(F&& show) {
  try {
    return chosen_path(show());
  } catch (const DialogChannelClosed&) {
    throw app_error("DIALOG_ERROR", "receiving on a closed channel");
  }
}

// The image commands use the same two service functions as the media commands, with the kind fixed
// to "image" and the last flag true. The media commands take the kind from the caller and pass
// false.
void register_media_commands(CommandTable& t) {
  t.sync("save_image", {"filename", "dataBase64", "contentType", "contentId"},
         [](CommandContext&, std::string filename, std::string data, std::string type, std::string id) {
           return notes::save_media_base64(filename, data, type, id, "image", true);
         });
  t.sync("save_media", {"filename", "dataBase64", "contentType", "contentId", "mediaType"},
         [](CommandContext&, std::string filename, std::string data, std::string type, std::string id,
            std::string kind) { return notes::save_media_base64(filename, data, type, id, kind, false); });
  t.sync("copy_image_from_path", {"srcPath", "contentType", "contentId"},
         [](CommandContext&, std::string src, std::string type, std::string id) {
           return notes::copy_media_from_path(src, type, id, "image", true);
         });
  t.sync("copy_media_from_path", {"srcPath", "contentType", "contentId", "mediaType"},
         [](CommandContext&, std::string src, std::string type, std::string id, std::string kind) {
           return notes::copy_media_from_path(src, type, id, kind, false);
         });
  t.sync("read_image", {"relativePath"},
         [](CommandContext&, std::string relative) { return notes::read_image_data_url(relative); });
  t.sync("delete_media_file", {"contentType", "contentId", "relativePath"},
         [](CommandContext&, std::string type, std::string id, std::string relative) {
           notes::delete_media_file(type, id, relative);
         });
  t.sync("clean_unused_media", {"contentType", "contentId", "content"},
         [](CommandContext&, std::string type, std::string id, std::string content) {
           return notes::clean_unused_media(type, id, content);
         });
}

void register_desktop_commands(CommandTable& t) {
  t.sync("open_folder", {"path"}, [](CommandContext& ctx, std::string path) {
    // Tested before the opener is used, so a missing path is told apart from an opener that
    // failed: the first gives NOT_FOUND, the second OPEN_ERROR.
    if (!exists_at(path)) throw app_error("NOT_FOUND", "Folder not found: " + path);
    try {
      // A file is shown in its folder rather than launched.
      std::error_code ec;
      if (fs::is_directory(fs::status(path, ec)))
        ctx.app.opener().open_path(path);
      else
        notes::show_in_file_manager(path, ctx.app.opener());
    } catch (const AppError& e) {
      // Only the message of the inner error is kept; its code is replaced by OPEN_ERROR.
      throw app_error("OPEN_ERROR", "Failed to open folder: " + e.message);
    }
  });
  t.sync("open_file_in_explorer", {"filePath"}, [](CommandContext& ctx, std::string path) {
    if (!exists_at(path)) throw app_error("NOT_FOUND", "File not found: " + path);
    try {
      notes::show_in_file_manager(path, ctx.app.opener());
    } catch (const AppError& e) {
      throw app_error("OPEN_ERROR", "Failed to open file: " + e.message);
    }
  });
  t.sync("open_external_url", {"url"}, [](CommandContext& ctx, std::string url) {
    // Any other scheme, such as file or mailto, is ignored without an error, so the call still
    // resolves. The comparison is case-sensitive, so a link with an upper-case scheme is ignored
    // too.
    if (!url.starts_with("http://") && !url.starts_with("https://")) return;
    try {
      ctx.app.opener().open_url(url);
    } catch (const AppError& e) {
      throw app_error("OPEN_ERROR", "无法打开链接: " + e.message);
    }
  });
  t.sync("pick_folder", {},
         [](CommandContext& ctx) { return ask_dialog([&] { return ctx.app.dialogs().pick_folder(); }); });
  t.sync("pick_file", {}, [](CommandContext& ctx) {
    return ask_dialog([&] { return ctx.app.dialogs().pick_file({FileFilter{"Backup", {"bak", "zip"}}}); });
  });
}

void register_docx_commands(CommandTable& t) {
  t.async("save_docx", {"html", "defaultName", "images"},
          [](CommandContext& ctx, std::string html, std::string default_name, notes::ImageMap images) {
            std::optional<fs::path> path;
            try {
              path = ctx.app.dialogs().save_file(default_name, {FileFilter{"Word Document", {"docx"}}});
            } catch (const DialogChannelClosed&) {
              throw app_error("DIALOG_ERROR", "Dialog channel closed");
            }
            // A cancelled dialog rejects the call here, unlike pick_folder and pick_file, which
            // resolve with null.
            if (!path) throw app_error("CANCELLED", "User cancelled");
            // The export can fail in two ways: a text it returns becomes DOCX_ERROR, while an
            // exception out of the job becomes INTERNAL.
            std::optional<std::string> failure;
            try {
              // html and images are captured by reference, which holds because run_blocking waits
              // for the job; the target path is copied.
              failure = rt::run_blocking(
                  [&html, &images, target = *path] { return notes::export_docx(html, target, images); });
            } catch (const std::exception& e) {
              throw app_error("INTERNAL", std::string("Task join error: task panicked: ") + e.what());
            }
            if (failure) throw app_error("DOCX_ERROR", *failure);
          });
}

}  // namespace

void register_file_commands(CommandTable& t) {
  register_media_commands(t);
  register_desktop_commands(t);
  register_docx_commands(t);
}

}  // namespace corvane
