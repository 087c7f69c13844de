// Hold-back rule: deletions by their number (see mass_deletion.hpp).
#include "pass/mass_deletion.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "pass/pass_internal.hpp"

namespace darsk::sync::detail {
namespace {

std::vector<ItemId> removed_ids(const ChangeSet& changes) {
  std::vector<ItemId> ids;
  for (const auto& [id, change] : changes) {
    if (change.removed && change.existed) ids.push_back(id);
  }
  // Sorted so that the held ids come out in one order whatever order the change set iterates in.
  std::ranges::sort(ids);
  return ids;
}

// Both bounds are strict and the half is checked by doubling, so no division rounds it. With 5
// synced, 3 removed gives 6 > 5 and is held, while 2 removed gives 4 > 5 and is not. With 4 or
// fewer synced, nothing is ever held.
bool too_many(std::size_t removed, std::size_t synced) {
  return synced > kMassDeletionFloor && removed * 2 > synced;
}

}  // namespace

std::optional<MassDeletion> mass_deletion(std::size_t synced_items, const ChangeSet& local_changes,
                                          const ChangeSet& remote_changes,
                                          const std::filesystem::path& sync_root) {
  // Local changes are looked at first, so when both sides pass the bound only the local one is
  // reported.
  for (const bool here : {true, false}) {
    std::vector<ItemId> ids = removed_ids(here ? local_changes : remote_changes);
    if (!too_many(ids.size(), synced_items)) continue;
    // The braced initialisers run in order, so `ids.size()` is read before `std::move(ids)`
    // empties the vector.
    MassDeletion held{here, ids.size(), synced_items, std::move(ids), {}};
    if (here) {
      held.text = fmt::format(
          "{} des {} éléments synchronisés manquent dans le dossier {} : leur suppression sur le "
          "serveur est suspendue. Choisissez « Garder les fichiers » pour les télécharger à "
          "nouveau, ou « Supprimer » si vous les avez supprimés volontairement.",
          held.count, held.synced, sync_root.string());
      pass_notice(fmt::format("{} of the {} synced items are missing here; their deletion on the "
                              "service is held back until the user chooses",
                              held.count, held.synced));
    } else {
      held.text = fmt::format(
          "Le serveur ne liste plus {} des {} éléments synchronisés : leur suppression sur cet "
          "ordinateur est suspendue. Choisissez « Garder les fichiers » pour les envoyer à "
          "nouveau, ou « Supprimer » pour les supprimer ici aussi.",
          held.count, held.synced);
      pass_notice(fmt::format("the service no longer lists {} of the {} synced items; their "
                              "deletion here is held back until the user chooses",
                              held.count, held.synced));
    }
    return held;
  }
  // Neither side removed too many: every deletion goes ahead.
  return std::nullopt;
}

}  // namespace darsk::sync::detail
