// Both sides of a synced drive changed at random, with a ledger of every file version that ever
// existed: the local folder through the file system (as a user would), the service side through
// the fake drive's own interface (as another user would).
//
// Each version has content of its own, starting with a tag line ("s<seed>v<n>"), so that a file
// found anywhere names the version it holds. A version leaves the ledger only when a user
// overwrites or deletes it; every other version is owed: it must end at its path, as a conflict
// copy or in a trash.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "darsk/testing/fake_drive.hpp"

namespace darsk::sync::fault_test {

// Files and folders below `root` in the fake's picture form, without the engine's own folders.
testing::DrivePicture local_picture(const std::filesystem::path& root);

// Every regular file below `folder` (recursively), by content; nothing when it does not exist.
std::vector<std::string> contents_below(const std::filesystem::path& folder);

class FaultWorld {
 public:
  FaultWorld(std::uint64_t seed, std::filesystem::path root, testing::FakeDrive& fake);

  // A few folders and files on each side, none shared yet.
  void seed_both_sides();
  // One user change on the local folder, one by another user on the service.
  void local_change();
  void remote_change();
  // The same new name created on both sides with different content.
  void both_create();
  // The user saves the file at `rel` again, in place and with another size: the engine may be in
  // the middle of reading it. The new version is made from `draw` alone, not from the world's
  // sequence: saves made while several files are read at once come in no fixed order.
  void save_in_place(const std::string& rel, std::uint64_t draw);

  // Asked before a deletion on the service with the ids it would remove; when it answers false,
  // another user creates a file instead. Unset: every deletion is made.
  using MayRemove = std::function<bool(const std::vector<std::string>& ids)>;
  void set_may_remove(MayRemove may_remove) { may_remove_ = std::move(may_remove); }

  std::mt19937_64& rng() { return rng_; }

  // The problems found with what the sides hold now, given the versions `kept` elsewhere (the
  // trash): owed versions found nowhere, files whose content is no version at all (corrupted),
  // and versions held with other bytes than they were written with. Empty when all is well.
  std::vector<std::string> check(const std::vector<std::string>& kept) const;

 private:
  struct Version {
    std::string content;
    std::string history;  // where it was made, for the failure message
    bool owed = true;
  };

  std::string new_version(const std::string& where, std::size_t avoid_size = 0);
  // A version under `tag`, its bytes drawn from `rng`.
  std::string make_version(std::string tag, const std::string& where, std::size_t avoid_size,
                           std::mt19937_64& rng);
  void retire(const std::string& content, const std::string& why);
  void retire_below(const testing::DrivePicture& picture, const std::string& path,
                    const std::string& why);
  std::string new_name(const char* stem, const char* ext = "");

  template <class T>
  const T& pick(const std::vector<T>& items) {
    return items[std::uniform_int_distribution<std::size_t>(0, items.size() - 1)(rng_)];
  }
  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }

  std::uint64_t seed_;
  std::filesystem::path root_;
  testing::FakeDrive& fake_;
  std::mt19937_64 rng_;
  MayRemove may_remove_;
  int names_ = 0;
  std::map<std::string, Version> versions_;  // by tag
};

}  // namespace darsk::sync::fault_test
