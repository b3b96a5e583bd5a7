#pragma once
// The journal that lets a restore survive being cut short (its process killed).
//
// A restore works in a folder beside the app data folder, ".{app folder name}.restore-{uuid}": the archive
// is unpacked into its "staging/app_data", and before the first file of the app data folder moves, the
// list of every step the restore will take is written to its "journal" and flushed to disk. Each file a
// step replaces or removes waits in "originals/{step number}" (a hard link, or a copy across file
// systems) until the restore is over. When every step is done, the mark "committed" is written.
//
// Every step can be undone from the journal and what is on disk alone, however far it got, and undoing
// twice does no harm: so a restore that did not reach its mark is undone (the app data folder is as it
// was), one that did is finished (emptied folders removed), and either way its folder goes, with the
// decrypted files in it. recover_interrupted_restores (backup_service) does this at start.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

class RestoreJournal {
 public:
  enum class Kind : char {
    Remove = 'D',      // a file the backup lacks: moved to originals
    MakeFolder = 'M',  // a folder the backup needs
    Replace = 'R',     // a file of the backup over an existing one, which is kept in originals
    Create = 'C',      // a file of the backup where there was none
  };
  struct Step {
    Kind kind;
    std::filesystem::path rel;  // below the app data folder
  };

  // `folder` is the restore folder; the staged files are its "staging/app_data/{rel}".
  RestoreJournal(std::filesystem::path folder, std::filesystem::path app_dir);

  void add(Kind kind, std::filesystem::path rel) { steps_.push_back({kind, std::move(rel)}); }
  const std::vector<Step>& steps() const { return steps_; }

  // Writes the journal and flushes it and its folder to disk; before any step runs. IO_ERROR.
  void write() const;
  // Runs one step. A file the backup lacks that cannot be moved away stays (logged); other failures
  // throw IO_ERROR.
  void run(std::size_t i) const;
  // Marks every step done, flushed to disk.
  void commit() const;
  // Undoes every step, the last first, from what is on disk; false when something could not be put back
  // (logged): the restore folder must then stay.
  bool undo() const noexcept;
  // The restore is over: the journal goes first, so that a folder half removed is never undone.
  void forget() const;

  // The journal of a restore folder: nothing when it is missing or was not written to its end (nothing
  // had moved); IO_ERROR when it cannot be read or makes no sense.
  static std::optional<RestoreJournal> read(const std::filesystem::path& folder,
                                            const std::filesystem::path& app_dir);
  static bool committed(const std::filesystem::path& folder);

 private:
  std::filesystem::path target(std::size_t i) const { return app_dir_ / steps_[i].rel; }
  std::filesystem::path staged(std::size_t i) const;
  std::filesystem::path kept(std::size_t i) const;
  std::filesystem::path beside(std::size_t i) const;

  std::filesystem::path folder_;
  std::filesystem::path app_dir_;
  std::string tag_;  // part of the folder's name, for the temporary names beside targets
  std::vector<Step> steps_;
};

// ".{app folder name}.restore-": the restore folders of `app_dir` are this followed by a UUID, beside it.
std::string restore_folder_prefix(const std::filesystem::path& app_dir);

// Where a restore stands, for the developer tools' tests: "unpacked" (nothing moved yet), "journal" (the
// journal is on disk), "step" (step `n` (from 1) done, on `rel`), "committed" (every step done).
using RestoreProbe =
    std::function<void(std::string_view event, const std::filesystem::path& rel, std::size_t n)>;
// Installs the probe (none by default; the program never sets one).
void set_restore_probe(RestoreProbe probe);
void restore_probe(std::string_view event, const std::filesystem::path& rel = {}, std::size_t n = 0);

}  // namespace corvane
