// Claims on outbox files. A relay renames a file to a hidden name of its own process before it
// sends it, so two hosts never send it twice; a writer moves a pending command aside the same way
// while it replaces it. A claimed file must never be lost: this process gives its claims back
// when it ends, and a claim of a process that no longer runs is taken back by the next reader.
// A claim names its process by a token of that process alone, whose owner file (".relay-owner-
// {token}.lock" in the same folder) the process keeps locked while it runs.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>

namespace native_messaging {
namespace fs = std::filesystem;

// A hidden name beside `path`, marked with this process: ".{name}.relay-{token}-{counter}". Makes
// and locks this process's owner file in that folder first, when it has none there yet.
fs::path claim_name(const fs::path& path);

// Renames `path` to a claim name of this process and records the claim until settle_claim.
// Nothing when the file is not there, or once give_back_claims was called (the process is ending).
std::optional<fs::path> take_claim(const fs::path& path);

// The relay is done with a claim of take_claim: `sent` deletes the file (it was sent or dropped);
// otherwise it is put back (put_back). Nothing happens when give_back_claims took it back first.
void settle_claim(const fs::path& claimed, const fs::path& path, bool sent);

// Puts every recorded claim back (put_back), refuses claims from now on and removes this
// process's owner files. For the end of the process, on every way it ends.
void give_back_claims();

// A claimed or moved-aside file goes back under its name, unless a newer file took that name
// meanwhile: then it is handled as replaced (requeue_replaced_command).
void put_back(const fs::path& claimed, const fs::path& path);

// Puts back (put_back) the claims in `folder` of processes that no longer run (their owner file
// can be locked or is gone): of the files named `names` when given, else of every file. Then
// removes the owner files of ended processes.
void take_back_stale_claims(const fs::path& folder,
                            const std::optional<std::set<std::string>>& names = std::nullopt);

// The action ids of the commands that still wait in `folder`: under a command file's name
// ("cmd-*.json") or under a claim of a process that still runs.
std::set<std::string> waiting_command_actions(const fs::path& folder);

}  // namespace native_messaging
