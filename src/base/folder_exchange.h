// Replacing a folder as a whole: the new folder is built beside the old one
// and the two are exchanged in one step, so that a run that fails or is
// killed before the exchange leaves the old folder as it was, and one
// killed after it leaves the new one complete. Two such runs on one
// folder are kept apart by their caller's lock.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"

namespace rv {

// The folder `path` names with every symlink resolved, when it exists; the
// path as given otherwise. What is built beside a folder is built beside
// this one, on its file system.
std::string ResolvedFolder(const std::string& path);

// "<parent>/.<name>.<suffix>": a hidden name beside `path`.
std::string BesidePath(const std::string& path, const std::string& suffix);

// Why `folder` cannot be exchanged with a folder made beside it, or
// nothing when it can: the parent must be writable (and, when sticky, the
// folder or the parent the running user's), the folder not a mount point
// (a bind mount included), and the file system able to exchange two names
// (tried on two empty folders beside it, of names made for the trial and
// removed with rmdir alone).
std::optional<std::string> WhyNotExchangeable(const std::string& folder);

// Removes the trial folders of WhyNotExchangeable that a killed run left
// beside `folder` (".<name>.exchange-" and six characters), where they are
// empty: with rmdir alone, so that nothing put in one is lost. Called
// while holding a lock that keeps other runs off the folder, so that no
// running trial is taken; what cannot be removed stays, silently.
void RemoveExchangeTrials(const std::string& folder);

// Gives `to` the permission bits of `from`, and its owner and group where
// the process may set them (silently kept otherwise), to `to` and every
// file in it.
Result<void> CopyModeAndOwner(const std::string& from, const std::string& to);

// Exchanges the two names in one step (renameat2 RENAME_EXCHANGE; both must
// exist, in one parent folder). SyncParent then makes the exchange outlive
// a crash.
Result<void> ExchangeFolders(const std::string& a, const std::string& b);
// Syncs the folder that holds `path`.
Result<void> SyncParent(const std::string& path);

}  // namespace rv
