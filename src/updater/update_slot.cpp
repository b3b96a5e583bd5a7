#include "updater/update_slot.hpp"

#include <unistd.h>

#include "updater/signature.hpp"
#include "updater/update_files.hpp"

namespace corvane {

std::optional<PendingUpdateInfo> read_pending_update(UpdateSlot& slot) {
  try {
    return slot.with_lock([](std::optional<PendingUpdate>& content) -> std::optional<PendingUpdateInfo> {
      if (!content) return std::nullopt;
      return PendingUpdateInfo{content->handle.version, content->handle.notes.value_or("")};
    });
  } catch (const TextError&) {
    return std::nullopt;  // poisoned: as if nothing were pending
  }
}

void install_update(UpdateSlot& slot, const UpdaterEnvironment& env) {
  std::optional<PendingUpdate> taken = slot.with_lock([](std::optional<PendingUpdate>& content) {
    std::optional<PendingUpdate> out = std::move(content);
    content.reset();
    return out;
  });
  if (!taken) throw TextError("no pending update");
  const std::string bytes = read_file_nofollow(taken->installer_path);
  // The file may have changed since it was verified: only the bytes checked now are started.
  try {
    verify_update_signature(bytes, taken->handle.signature, env.effective_pubkey());
  } catch (const TextError&) {
    ::unlink(taken->installer_path.c_str());
    throw;
  }
  UpdaterPlugin::build(env).install(taken->handle, bytes);
}

}  // namespace corvane
