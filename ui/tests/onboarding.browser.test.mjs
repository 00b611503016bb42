// Browser tests of the first-run panel of an empty Inbox: turning on the local sources keeps the
// panel with its access steps, and a grant shows inside it until the user moves on; a reopened
// window with Messages on but no access shows the steps again; skipping and dismissing are
// stored, and the extension call-to-action shows its developer steps.
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { keepScreenshot, launchBrowser, openPage, startShell, until } from "./support.mjs";
import { writeAddressBook } from "./system-dbs.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// Access as the application has it here, where there is no Full Disk Access to grant: the
// Messages database is where it is looked for and can be read.
function grantAccess(shell) {
  mkdirSync(join(shell.userHome, "Library", "Messages"), { recursive: true });
  writeFileSync(join(shell.userHome, "Library", "Messages", "chat.db"), "");
}

const messagesDb = (shell) => join(shell.userHome, "Library", "Messages", "chat.db");
// The places the access panel names, each with what keeps it from being read.
const places = (page) => page.getByTestId("fda-place").evaluateAll((items) => items.map((i) => i.textContent.replace(/\s+/g, " ").trim()));
const ALMOST_THERE = "Almost there — Contacts & iMessage read once their databases are in place.";

const commands = (calls, names) => calls.filter((c) => names.includes(c.cmd)).map((c) => c.cmd);

test("turning on Contacts and iMessage keeps the panel; a grant shows in it until the user moves on", async () => {
  const shell = await startShell();
  try {
    const { page, calls } = await openPage(browser, shell);
    const onboarding = page.getByTestId("onboarding");
    await onboarding.getByText("Start with your computer").waitFor();
    await onboarding.getByText("Both read a Mac's databases in your home folder — all local.", { exact: false }).waitFor();
    await page.getByRole("button", { name: "Turn on Contacts + iMessage" }).click();
    await onboarding.getByText(ALMOST_THERE).waitFor();
    assert.deepEqual(commands(calls, ["enable_contacts", "connect_imessage"]), ["enable_contacts", "connect_imessage"]);
    const afterTurnOn = calls.findIndex((c) => c.cmd === "connect_imessage");
    assert.ok(calls.slice(afterTurnOn).some((c) => c.cmd === "contacts_status"));
    await page.getByTestId("fda-place").first().waitFor();
    assert.deepEqual(await places(page), [
      `Messages ${messagesDb(shell)} not found`,
      `Contacts ${join(shell.userHome, "Library", "Application Support", "AddressBook", "Sources", "*", "AddressBook-v22.abcddb")} not found`,
      `Notifications ${join(shell.userHome, "Library", "Group Containers", "group.com.apple.usernoted", "db2", "db")} not found`,
    ]);
    assert.equal(await onboarding.getByText("Start with your computer").count(), 0);
    assert.equal(await page.getByTestId("empty-state").count(), 0);

    await keepScreenshot(page, "onboarding-needs-access");

    // The Messages database becomes readable; coming back to the window asks again, and the
    // panel says so where the steps were, staying until the user moves on.
    grantAccess(shell);
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await page.getByTestId("fda-place").filter({ hasText: `Messages ${messagesDb(shell)} readable` }).waitFor();
    await onboarding.getByText(ALMOST_THERE).waitFor();
    // Past the connections poll, which now sees the Messages connection: a round starts only once
    // the one before was answered and applied, so the second round from here marks that.
    const polls = calls.filter((c) => c.cmd === "list_connections").length;
    await until(() => calls.filter((c) => c.cmd === "list_connections").length >= polls + 2, "two more polls of the connections");
    assert.equal(await page.getByTestId("onboarding").count(), 1);
    assert.equal(await page.getByTestId("empty-state").count(), 0);
    assert.equal(await page.getByText("No messages yet.").count(), 0);
    await keepScreenshot(page, "onboarding-access-granted");

    // Contacts that became readable bring the way on; it leads to Connections.
    writeAddressBook(shell, [{ id: 1, first: "Ann", last: "Smith" }]);
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await onboarding.getByText("Contacts & iMessage on").waitFor();
    await keepScreenshot(page, "onboarding-contacts-on");
    await page.getByRole("button", { name: "Set up your first connection →" }).click();
    await page.getByTestId("connections").waitFor();
  } finally {
    await shell.stop();
  }
});

test("a reopened window with Messages on shows the access steps without access, the empty state with it", async () => {
  for (const granted of [false, true]) {
    const shell = await startShell();
    try {
      await shell.invoke("connect_imessage"); // turned on earlier; its first sync fails without access
      if (granted) grantAccess(shell);
      const { page, calls } = await openPage(browser, shell);
      await page.waitForFunction(() => document.querySelector("[data-testid=onboarding], [data-testid=empty-state]"));
      // Past the first poll of the connections, which sees the Messages connection as live: a
      // round starts only once the one before was answered and applied, so the second marks it.
      await until(() => calls.filter((c) => c.cmd === "list_connections").length >= 2, "two polls of the connections");
      if (granted) {
        await page.getByText("No messages yet.").waitFor();
        assert.equal(await page.getByTestId("onboarding").count(), 0);
        continue;
      }
      const onboarding = page.getByTestId("onboarding");
      await onboarding.getByText(ALMOST_THERE).waitFor();
      await page.getByTestId("fda-place").filter({ hasText: `Messages ${messagesDb(shell)} not found` }).waitFor();
      assert.equal(await page.getByText("No messages yet.").count(), 0);
      await keepScreenshot(page, "reopened-without-access");

      // Skipping the local sources is moving on: the empty state shows, and stays after a reload.
      await onboarding.getByRole("button", { name: "skip local for now — I'll just connect browser platforms" }).click();
      await page.getByText("No messages yet.").waitFor();
      await page.reload();
      await page.getByText("No messages yet.").waitFor();
      assert.equal(await page.getByTestId("onboarding").count(), 0);
    } finally {
      await shell.stop();
    }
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
    assert.equal(await page.getByText("Start with your computer").count(), 0);
    assert.equal(await cta.count(), 0);
    // With both put away, the panel still offers a way on.
    const wayOn = page.getByTestId("onboarding").getByRole("button", { name: "Set up your first connection →" });
    await wayOn.waitFor();
    assert.deepEqual(
      calls.filter((c) => c.cmd === "set_setting").map((c) => c.args),
      [
        { key: "onboarding_local_skipped", value: "true" },
        { key: "extension_cta_dismissed", value: "true" },
      ],
    );

    // After a reload the panel has read what was stored, and the call to install the extension
    // shows only once its stored dismissal has been read as not dismissed: it reads "true".
    // Only the reloaded page's read counts: the answer to the dismissal's own set_setting can
    // still be on its way when the reload begins.
    const dismissal = page.waitForResponse((r) => {
      const call = r.request().postDataJSON();
      return call?.cmd === "get_setting" && call?.args?.key === "extension_cta_dismissed";
    });
    await page.reload();
    assert.deepEqual(await (await dismissal).json(), { ok: true, value: "true" });
    await page.locator("[data-testid=onboarding][data-state=settled]").waitFor();
    // The offer waits for the access answer too, as the lead does.
    await page.getByTestId("onboarding").locator(".lead").waitFor();
    assert.equal(await page.getByText("Start with your computer").count(), 0);
    assert.equal(await page.getByTestId("extension-cta").count(), 0);
    assert.equal(await page.getByRole("button", { name: "or go straight to Connections →" }).count(), 0);
    await wayOn.click();
    await page.getByTestId("connections").waitFor();
  } finally {
    await shell.stop();
  }
});
