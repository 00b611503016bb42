// Browser tests of the Connections tab over a fixture store (connections declared through the
// dispatcher and bound by snapshots through the real native messaging host), instance files and
// activity lines written as the host writes them.
import { appendFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, minutesAgo, openPage, startShell, toastShown, until } from "./support.mjs";
import { boundConnection, writeInstance } from "./connections-support.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const openConnections = async (shell, options) => {
  const opened = await openPage(browser, shell, options);
  await opened.page.getByRole("tab", { name: "Connections" }).click();
  await opened.page.getByTestId("connections").waitFor();
  return opened;
};

test("catalogue states: workspace count, Gmail through its setting, X only when active", async () => {
  const shell = await startShell();
  try {
    await boundConnection(shell, "slack", "Profile1", { account: "s1", workspaceId: "T1" });
    await boundConnection(shell, "slack", "Profile1", { account: "s2", workspaceId: "T2" });
    await shell.value("add_connection", { platform: "x", method: "api" });
    await shell.value("set_setting", { key: "email_enabled", value: "true" });
    const { page } = await openConnections(shell);
    await page.getByRole("button", { name: "+ Add connection" }).click();
    await page.getByTestId("add-source").getByText("0 conversations · 2 workspaces").waitFor();
    const thisMac = page.getByTestId("this-mac");
    await thisMac.getByTestId("catalogue-email").waitFor();
    assert.equal(await thisMac.getByTestId("catalogue-email").getByTestId("entry-state").textContent(), "connected");
    assert.equal(await thisMac.getByTestId("catalogue-x").count(), 0, "a pending X is not a local source");
    assert.equal(await page.getByTestId("add-source").getByTestId("catalogue-x").textContent().then((t) => t.includes("via the X API")), true);
    // Entries sort by kind: the active Slack comes before the available ones.
    const order = await page.getByTestId("add-source").locator(".catalogue-card").evaluateAll((cards) => cards.map((c) => c.dataset.kind));
    assert.deepEqual(order, [...order].sort((a, b) => (a === "active" ? 0 : 1) - (b === "active" ? 0 : 1)));
  } finally {
    await shell.stop();
  }
});

test("an offline profile that still sources connections keeps its section; ids match in either form", async () => {
  const shell = await startShell();
  try {
    await boundConnection(shell, "linkedin", "Profile 1");
    writeInstance(shell, "Profile1", { profileName: "Work", online: true, lastSeen: minutesAgo(90) });
    const { page } = await openConnections(shell);
    const sections = page.getByTestId("browser-section");
    await sections.first().waitFor();
    assert.equal(await sections.count(), 1, "one browser, however its id was written");
    const section = sections.first();
    await section.getByText("Chrome browser · Work").waitFor();
    await section.getByText("· 1h ago").waitFor();
    assert.equal(await section.locator(".dot.grey").getAttribute("title"), "offline");
    for (const name of ["Ping", "⟳ Reload", "↻ Fetch"])
      assert.equal(await section.getByRole("button", { name, exact: true }).isDisabled(), true, name);
    assert.equal(await section.getByTestId("connection-card").count(), 1);
  } finally {
    await shell.stop();
  }
});

test("the plan goes once per online profile per visit of the tab", async () => {
  const shell = await startShell();
  try {
    writeInstance(shell, "A");
    writeInstance(shell, "B", { online: false, lastSeen: minutesAgo(10) });
    const { page, calls } = await openConnections(shell);
    const pushes = () => calls.filter((c) => c.cmd === "push_connection_plan").map((c) => c.args.profileId);
    const polls = () => calls.filter((c) => c.cmd === "list_extension_instances").length;
    const start = polls();
    await until(() => polls() >= start + 2, "two polls of the browsers");
    assert.deepEqual(pushes(), ["A"]);
    await page.getByRole("tab", { name: "Inbox" }).click();
    await page.getByRole("tab", { name: "Connections" }).click();
    await until(() => pushes().length >= 2, "the plan pushed on the second visit");
    assert.deepEqual(pushes(), ["A", "A"]);
  } finally {
    await shell.stop();
  }
});

test("remove + data disarms after 4 s and its toast counts what went", async () => {
  const shell = await startShell();
  try {
    writeInstance(shell, "P", { profileName: "Home" });
    await boundConnection(shell, "tinder", "P");
    const { page, calls } = await openConnections(shell);
    const section = page.getByTestId("browser-section");
    await section.getByTestId("connection-card").waitFor();
    await section.getByRole("button", { name: "🗑 remove + data" }).click();
    const armed = section.getByRole("button", { name: "⚠ click again — deletes its connections + messages" });
    await armed.waitFor();
    await section.getByRole("button", { name: "🗑 remove + data" }).waitFor({ timeout: 15000 });
    assert.equal(calls.filter((c) => c.cmd === "remove_browser_and_connections").length, 0);
    await section.getByRole("button", { name: "🗑 remove + data" }).click();
    await armed.click();
    await toastShown(page, "Removed browser · deleted 1 connection + 0 conversations");
    assert.deepEqual(calls.filter((c) => c.cmd === "remove_browser_and_connections").map((c) => c.args), [{ profileId: "P" }]);
    assert.equal(await page.getByTestId("browser-section").count(), 0);
  } finally {
    await shell.stop();
  }
});

test("activity lines are coloured by outcome and a bad ts shows no time", async () => {
  const shell = await startShell();
  try {
    const log = join(shell.home, "activity.jsonl");
    for (const line of [
      { type: "activity", ts: Date.now(), action: "fetch:start", platform: "slack" },
      { type: "activity", ts: new Date().toISOString(), action: "fetch:done", platform: "slack", count: 12, merged: false },
      { type: "activity", ts: { bad: true }, action: "fetch:done", error: "tab closed", note: "retry" },
    ])
      appendFileSync(log, JSON.stringify(line) + "\n");
    const { page } = await openConnections(shell);
    const lines = page.getByTestId("activity-line");
    await lines.nth(2).waitFor();
    const seen = await lines.evaluateAll((all) =>
      all.map((l) => [l.querySelector("[data-testid=activity-action]").className, l.textContent]),
    );
    assert.equal(seen[0][0], "error");
    assert.match(seen[0][1], /^ fetch:done · tab closed · retry$/);
    assert.equal(seen[1][0], "accent");
    assert.match(seen[1][1], /fetch:done slack · 12 msgs · not merged$/);
    assert.equal(seen[2][0], "dim");
    await page.getByRole("button", { name: "▾ Live activity (dev)" }).click();
    await page.getByRole("button", { name: "▸ Live activity (dev) · 3" }).waitFor();
  } finally {
    await shell.stop();
  }
});

test("forgetting a browser keeps its connections under Reconnect, and needs_session wins the catalogue", async () => {
  const shell = await startShell();
  try {
    writeInstance(shell, "Profile1", { profileName: "Home" });
    writeInstance(shell, "W", { profileName: "Work" });
    await boundConnection(shell, "linkedin", "Profile 1", { account: "li-home" });
    await boundConnection(shell, "linkedin", "W", { account: "li-work" });
    const { page, calls } = await openConnections(shell);
    const home = page.locator("[data-testid=browser-section][data-profile=Profile1]");
    await home.getByTestId("connection-card").waitFor();
    await home.getByRole("button", { name: "✕ forget browser" }).click();
    await toastShown(page, "Browser forgotten · platform connections kept");
    assert.deepEqual(calls.find((c) => c.cmd === "forget_extension_instance").args, { profileId: "Profile 1" });
    await page.getByTestId("reconnect-group").getByTestId("connection-card").getByText("needs Chrome session").waitFor();
    assert.equal(await home.count(), 0);
    await page.getByRole("button", { name: "+ Add connection" }).click();
    const linkedin = page.getByTestId("catalogue-linkedin");
    assert.equal(await linkedin.getAttribute("data-kind"), "needs_session");
    assert.equal(await linkedin.getByTestId("entry-state").textContent(), "reconnect in Chrome");
    assert.match(await linkedin.textContent(), /Reconnect ›$/);
  } finally {
    await shell.stop();
  }
});
