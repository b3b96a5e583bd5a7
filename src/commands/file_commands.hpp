#pragma once

#include "lib/dispatcher.hpp"

namespace corvane {

// save_image, save_media, copy_image_from_path, copy_media_from_path, read_image, delete_media_file,
// clean_unused_media, open_folder, open_file_in_explorer, open_external_url, pick_folder, pick_file,
// save_docx.
void register_file_commands(CommandTable& t);

}  // namespace corvane
