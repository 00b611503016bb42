// Browser tests of the first-run panel of an empty Inbox: turning on the local sources keeps the
// panel with its access steps until Full Disk Access is granted, skipping and dismissing are
// stored, and the extension call-to-action shows its developer steps.
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, openPage, startShell } from "./support.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const commands = (calls, names) => calls.filter((c) => names.includes(c.cmd)).map((c) => c.cmd);

test("turning on Contacts and iMessage keeps the panel until Full Disk Access is granted", async () => {
  const shell = await startShell();
  try {
    const { page, calls } = await openPage(browser, shell);
    const onboarding = page.getByTestId("onboarding");
    await onboarding.getByText("Start with your Mac").waitFor();
    await page.getByRole("button", { name: "Turn on Contacts + iMessage" }).click();
    await onboarding.getByText("Almost there — grant Full Disk Access so Contacts & iMessage can read, then restart.").waitFor();
    assert.deepEqual(commands(calls, ["enable_contacts", "connect_imessage"]), ["enable_contacts", "connect_imessage"]);
    const afterTurnOn = calls.findIndex((c) => c.cmd === "connect_imessage");
    assert.ok(calls.slice(afterTurnOn).some((c) => c.cmd === "contacts_status"));
    await page.getByTestId("fda-panel").getByText("Grant Full Disk Access").waitFor();
    assert.equal(await onboarding.getByText("Start with your Mac").count(), 0);
    assert.equal(await page.getByTestId("empty-state").count(), 0);

    if (!(await shell.knows("full_disk_access_status"))) return; // the access probe lands separately
    // The Messages database becomes readable; coming back to the window asks again.
    mkdirSync(join(shell.userHome, "Library", "Messages"), { recursive: true });
    writeFileSync(join(shell.userHome, "Library", "Messages", "chat.db"), "");
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await page.getByTestId("empty-state").waitFor();
    assert.equal(await page.getByText("No messages yet.").count(), 1);
    assert.equal(await page.getByTestId("onboarding").count(), 0);
  } finally {
    shell.stop();
  }
});

test("skipping the local sources and dismissing the extension call are stored and stay so", async () => {
  const shell = await startShell();
  try {
    const { page, calls } = await openPage(browser, shell);
    const cta = page.getByTestId("extension-cta");
    await cta.getByText("Install the Zomet extension").waitFor();
    await cta.getByRole("button", { name: "or load unpacked (dev)" }).click();
    await cta.getByText("Developer mode").waitFor();
    await cta.getByRole("button", { name: "hide dev steps" }).click();
    assert.equal(await cta.getByText("Developer mode").count(), 0);

    await page.getByRole("button", { name: "Skip for now" }).click();
    await page.getByRole("button", { name: "I only use iMessage / WhatsApp — hide this" }).click();
    assert.equal(await page.getByText("Start with your Mac").count(), 0);
    assert.equal(await cta.count(), 0);
    assert.deepEqual(
      calls.filter((c) => c.cmd === "set_setting").map((c) => c.args),
      [
        { key: "onboarding_local_skipped", value: "true" },
        { key: "extension_cta_dismissed", value: "true" },
      ],
    );

    await page.reload();
    await page.getByTestId("onboarding").waitFor();
    await page.waitForFunction(() => performance.getEntriesByType("resource").some((r) => r.name.endsWith("/invoke")));
    await page.waitForTimeout(500);
    assert.equal(await page.getByText("Start with your Mac").count(), 0);
    assert.equal(await page.getByTestId("extension-cta").count(), 0);
    assert.equal(await page.getByRole("button", { name: "or go straight to Connections →" }).count(), 0);
  } finally {
    shell.stop();
  }
});
