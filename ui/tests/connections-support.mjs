// Fixtures of the Connections tests: instance files as the host writes them and connections
// declared through the dispatcher, then bound by a snapshot through the real host.
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { fillStore } from "./support.mjs";

// An instance file as the host keeps it: online while its lastSeen is recent.
export function writeInstance(shell, safeId, fields = {}) {
  const dir = join(shell.home, "instances");
  mkdirSync(dir, { recursive: true });
  const record = {
    profileId: safeId, profileName: null, version: "1.2.0", online: true, lastSeen: new Date().toISOString(),
    slackWorkspaces: null, ...fields,
  };
  writeFileSync(join(dir, `${safeId}.json`), JSON.stringify(record, null, 2));
}

// A declared connection bound to an account fetched through `profile`.
export async function boundConnection(shell, platform, profile, { account = `${platform}-acct`, hint, workspaceId } = {}) {
  await shell.value("add_connection", { platform, method: "extension", ...(hint ? { workspaceHint: hint } : {}) });
  const accountRecord = { id: account, chromeProfileId: profile, ...(workspaceId ? { workspaceId } : {}) };
  await fillStore(shell, { [platform]: { accounts: [accountRecord], conversations: [] } });
}

