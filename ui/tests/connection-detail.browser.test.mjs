// Browser tests of the connection cards and the connection detail: the Slack hint, the rows of
// the detail, and label and tag saving (what the user left alone stays unset in the store; a
// cleared label or tag stays cleared).
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { fillStore, keepScreenshot, launchBrowser, openPage, startShell, until } from "./support.mjs";
import { boundConnection, writeInstance } from "./connections-support.mjs";
import { storeValue } from "./system-dbs.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const openConnections = async (shell) => {
  const opened = await openPage(browser, shell);
  await opened.page.getByRole("tab", { name: "Connections" }).click();
  await opened.page.getByTestId("connections").waitFor();
  return opened;
};

test("the Slack hint of a connection without a source", async () => {
  const cases = [
    [{ online: false, slackWorkspaces: [{ domain: "acme", teamId: "T1" }] }, "signed in on Work (offline)", "accent"],
    [
      { slackWorkspaces: [{ domain: "a" }, { domain: "b" }, { domain: "c" }, { domain: "d" }, { domain: "e" }] },
      "not signed into “acme” in Work — signed into a, b, c, d",
      "amber",
    ],
    [{ slackWorkspaces: "not a list" }, "no browser source", "amber"],
  ];
  for (const [instance, text, tone] of cases) {
    const shell = await startShell();
    try {
      await shell.value("add_connection", { platform: "slack", method: "extension", workspaceHint: "acme" });
      writeInstance(shell, "P", { profileName: "Work", ...instance });
      const { page } = await openConnections(shell);
      const hint = page.getByTestId("pending-group").getByTestId("source-hint");
      await hint.getByText(text, { exact: true }).waitFor();
      assert.match(await hint.getAttribute("class"), new RegExp(tone));
    } finally {
      await shell.stop();
    }
  }
});

test("detail: no Fetch via with one source; a tag saves the unsaved label; a cleared label stays cleared", async () => {
  const shell = await startShell();
  try {
    writeInstance(shell, "P", { profileName: "Home" });
    await boundConnection(shell, "linkedin", "P");
    const { page, calls } = await openConnections(shell);
    await page.getByTestId("connection-card").click();
    const detail = page.getByTestId("connection-detail");
    await detail.getByText("← Chrome · Home").waitFor();
    assert.equal(await detail.getByTestId("fetch-via").count(), 0);
    await detail.getByRole("button", { name: "↻ Fetch now" }).waitFor();

    const label = detail.getByLabel("Label");
    await label.fill("  Work LinkedIn ");
    await detail.getByRole("button", { name: "work", exact: true }).click();
    const updates = () => calls.filter((c) => c.cmd === "update_connection").map((c) => c.args.update);
    await detail.getByRole("button", { name: "work", exact: true, pressed: true }).waitFor();
    assert.deepEqual(updates().at(-1), { label: "Work LinkedIn", category: "work" });
    await detail.locator("b.large").getByText("Work LinkedIn").waitFor();

    await label.fill("");
    await label.press("Enter");
    await detail.getByRole("button", { name: "work", exact: true }).click(); // un-choose the tag too
    await detail.getByRole("button", { name: "work", exact: true, pressed: false }).waitFor();
    // Several polls later, the cleared label and tag are still cleared.
    const polls = calls.filter((c) => c.cmd === "list_connections").length;
    await until(() => calls.filter((c) => c.cmd === "list_connections").length >= polls + 2, "two polls of the connections");
    const [stored] = await shell.value("list_connections");
    assert.equal(stored.label ?? "", "");
    assert.equal(stored.category ?? "", "");
    assert.equal(await detail.locator("b.large").textContent(), "LinkedIn");
    assert.equal(await label.inputValue(), "");
  } finally {
    await shell.stop();
  }
});

test("detail: a label saved with no tag leaves the tag unset; an un-chosen tag stays cleared after the reload", async () => {
  const shell = await startShell();
  try {
    writeInstance(shell, "P", { profileName: "Home" });
    await boundConnection(shell, "linkedin", "P");
    const stored = () => storeValue(shell, "SELECT quote(label) || ' ' || quote(category) FROM connections WHERE platform = 'linkedin'");
    assert.equal(stored(), "NULL NULL");
    const { page, calls } = await openConnections(shell);
    const updates = () => calls.filter((c) => c.cmd === "update_connection").map((c) => c.args.update);
    await page.getByTestId("connection-card").click();
    const detail = page.getByTestId("connection-detail");
    const tag = (name, pressed) => detail.getByRole("button", { name, exact: true, pressed });

    await detail.getByLabel("Label").fill("Home LinkedIn");
    await detail.getByLabel("Label").press("Enter");
    await detail.locator("b.large").getByText("Home LinkedIn").waitFor();
    assert.deepEqual(updates(), [{ label: "Home LinkedIn", category: null }]);
    assert.equal(stored(), "'Home LinkedIn' NULL");

    await tag("personal").click();
    await tag("personal", true).waitFor();
    await tag("personal").click();
    await tag("personal", false).waitFor();
    assert.deepEqual(updates().slice(1), [
      { label: null, category: "personal" },
      { label: null, category: "" },
    ]);
    assert.equal(stored(), "'Home LinkedIn' ''");
    await keepScreenshot(page, "connection-detail-tag-cleared");

    await page.reload();
    await page.getByRole("tab", { name: "Connections" }).click();
    const card = page.getByTestId("connection-card");
    await card.getByText("Home LinkedIn").waitFor();
    assert.equal(await card.getByTestId("tag-chip").count(), 0);
    await card.click();
    await tag("personal", false).waitFor();
    assert.equal(await detail.getByRole("button", { pressed: true }).count(), 0);
    assert.equal(stored(), "'Home LinkedIn' ''");
  } finally {
    await shell.stop();
  }
});

test("Fetch via: one button per browser source; choosing the other moves the ✓, the primary does nothing", async () => {
  const shell = await startShell();
  try {
    writeInstance(shell, "A", { profileName: "Home" });
    writeInstance(shell, "B", { profileName: "Work" });
    await boundConnection(shell, "linkedin", "A");
    await fillStore(shell, { linkedin: { accounts: [{ id: "linkedin-acct", chromeProfileId: "B" }], conversations: [] } });
    const { page, calls } = await openConnections(shell);
    await page.getByTestId("connection-card").first().click();
    const via = page.getByTestId("fetch-via");
    await via.waitFor();
    const names = await via.getByRole("button").allTextContents();
    assert.equal(names.length, 2);
    const primary = names.find((n) => n.endsWith(" ✓"));
    const other = names.find((n) => !n.endsWith(" ✓"));
    assert.ok(primary && other, names.join(", "));
    await via.getByRole("button", { name: primary }).click();
    await via.getByRole("button", { name: other }).click();
    await via.getByRole("button", { name: `${other} ✓` }).waitFor();
    const chosen = calls.filter((c) => c.cmd === "set_primary_source").map((c) => c.args.chromeProfileId);
    assert.deepEqual(chosen, [other === "Home" ? "A" : "B"]);
  } finally {
    await shell.stop();
  }
});
