// Browser tests of the Settings tab against the real dispatcher: the interval buttons read the
// stored value strictly, the texts' Save, an auto-send write the store refuses, and the debug
// bundle's message naming where it was written.
import { execFileSync } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { keepScreenshot, launchBrowser, openPage, startShell, toastShown } from "./support.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

async function openSettings(shell) {
  const { page, calls } = await openPage(browser, shell);
  await page.getByRole("tab", { name: "Settings" }).click();
  await page.getByTestId("settings").waitFor();
  return { page, calls };
}

const filled = (page) => page.locator(".settings button[aria-pressed=true]").allTextContents();

test("the stored interval fills its button only when it reads strictly as one of the five", async () => {
  const shell = await startShell();
  try {
    for (const [stored, expected] of [
      ["45", []],
      ["180", ["every 3h"]],
      ["+360", ["every 6h"]],
      ["45abc", ["every 1h"]],
      ["abc", ["every 1h"]],
      ["", ["every 1h"]],
      [null, ["every 1h"]],
    ]) {
      if (stored === null) execFileSync("sqlite3", [join(shell.home, "data", "zomet.db"), "DELETE FROM settings WHERE key = 'sync_interval_minutes'"]);
      else await shell.value("set_setting", { key: "sync_interval_minutes", value: stored });
      const { page } = await openPage(browser, shell);
      const intervalRead = page.waitForEvent(
        "requestfinished",
        (request) => request.postDataJSON()?.args?.key === "sync_interval_minutes",
      );
      await page.getByRole("tab", { name: "Settings" }).click();
      await page.getByTestId("settings").waitFor();
      await page.getByRole("button", { name: "every 30m" }).waitFor();
      await page.waitForFunction(() => document.querySelectorAll(".settings button[aria-pressed]").length === 5);
      // The stored value has been read; the buttons show it once the answer is applied.
      await intervalRead;
      const shown = JSON.stringify(expected);
      for (let i = 0; i < 100 && JSON.stringify(await filled(page)) !== shown; i++)
        await new Promise((r) => setTimeout(r, 100));
      assert.deepEqual(await filled(page), expected, `stored ${JSON.stringify(stored)}`);
      if (stored === "45") {
        await page.getByRole("button", { name: "every 1h" }).click();
        assert.deepEqual(await filled(page), ["every 1h"]);
        for (let i = 0; i < 50 && (await shell.value("get_setting", { key: "sync_interval_minutes" })) !== "60"; i++)
          await new Promise((r) => setTimeout(r, 100));
        assert.equal(await shell.value("get_setting", { key: "sync_interval_minutes" }), "60");
      }
      await page.close();
    }
  } finally {
    await shell.stop();
  }
});

test("Save is enabled only while a text differs, and an empty persona is stored as empty", async () => {
  const shell = await startShell();
  try {
    await shell.value("set_setting", { key: "triage_context", value: "Founder." });
    const { page } = await openSettings(shell);
    const persona = page.getByLabel("Triage persona");
    const save = page.getByRole("button", { name: "Save", exact: true });
    await page.waitForFunction(() => document.querySelector("textarea")?.value === "Founder.");
    assert.equal(await save.isDisabled(), true);
    await persona.fill("Founder!");
    assert.equal(await save.isDisabled(), false);
    await persona.fill("Founder.");
    assert.equal(await save.isDisabled(), true);

    await persona.fill("");
    await page.getByLabel("Your name").fill("Zed");
    await save.click();
    await page.getByText("saved ✓").waitFor();
    await toastShown(page, "Settings saved");
    assert.equal(await shell.value("get_setting", { key: "triage_context" }), "");
    assert.equal(await shell.value("get_setting", { key: "self_display_name" }), "Zed");
    assert.equal(await save.isDisabled(), true);
    assert.match(await persona.getAttribute("placeholder"), /^Tech founder and engineering lead\./);
    await page.getByRole("button", { name: "Use default as a starting point" }).click();
    assert.match(await persona.inputValue(), /^Tech founder/);
    // The store's location follows ZOMET_HOME.
    await keepScreenshot(page, "settings");
    await page.getByText(`stored locally in ${join(shell.home, "data")}/zomet.db`).waitFor();
  } finally {
    await shell.stop();
  }
});

test("an auto-send write the store refuses keeps the stored state and shows the error", async () => {
  const shell = await startShell();
  try {
    await shell.value("set_setting", { key: "agent_autosend_enabled", value: "true" });
    execFileSync("sqlite3", [
      join(shell.home, "data", "zomet.db"),
      "CREATE TRIGGER keep_autosend BEFORE UPDATE ON settings WHEN OLD.key = 'agent_autosend_enabled' " +
        "BEGIN SELECT RAISE(ABORT, 'auto-send is locked'); END;",
    ]);
    const { page, calls } = await openSettings(shell);
    const toggle = page.getByTestId("autosend");
    await toggle.filter({ hasText: "● Enabled — agent can send approved drafts" }).waitFor();
    await toggle.click();
    await page.getByRole("alert").filter({ hasText: "auto-send is locked" }).waitFor();
    assert.equal(await toggle.textContent(), "● Enabled — agent can send approved drafts");
    assert.equal(await shell.value("get_setting", { key: "agent_autosend_enabled" }), "true");
    assert.ok(calls.some((c) => c.cmd === "set_setting" && c.args.value === "false"));

    execFileSync("sqlite3", [join(shell.home, "data", "zomet.db"), "DROP TRIGGER keep_autosend"]);
    await toggle.click();
    await toggle.filter({ hasText: "○ Disabled — you approve every send" }).waitFor();
    assert.equal(await shell.value("get_setting", { key: "agent_autosend_enabled" }), "false");
  } finally {
    await shell.stop();
  }
});

// A desktop opener that shows nothing, so revealing the bundle opens no file manager here.
function quietOpener() {
  const bin = mkdtempSync(join(tmpdir(), "zomet-opener-"));
  writeFileSync(join(bin, "xdg-open"), "#!/bin/sh\nexit 0\n");
  chmodSync(join(bin, "xdg-open"), 0o755);
  return bin;
}

test("the debug bundle's message names the folder it went to: the desktop, or else the home folder", async () => {
  for (const desktop of [false, true]) {
    const opener = quietOpener();
    const shell = await startShell({ PATH: `${opener}:${process.env.PATH}` });
    try {
      if (desktop) mkdirSync(join(shell.userHome, "Desktop"));
      const folder = desktop ? join(shell.userHome, "Desktop") : shell.userHome;
      const { page } = await openSettings(shell);
      await page.getByRole("button", { name: "Export debug bundle →" }).click();
      const saved = page.getByRole("button", { name: /^Saved to / });
      await saved.waitFor();
      const match = (await saved.textContent()).match(/^Saved to (.+\/zomet-debug-\d{8}-\d{6}\.zip) · revealed in the file manager ✓$/);
      assert.ok(match, await saved.textContent());
      assert.equal(join(match[1], ".."), folder);
      assert.ok(existsSync(match[1]), match[1]);
    } finally {
      await shell.stop();
      rmSync(opener, { recursive: true, force: true });
    }
  }
});
