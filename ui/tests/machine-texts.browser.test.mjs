// Browser tests of the texts that describe the machine the application runs on: here it is no
// Mac, and the page says "this computer" where it names it, as the back end's access answer tells;
// a failed access check offers the steps of no grant; adding Messages without its database says
// where it was looked for. Connections calls it so in its section of local sources, the catalogue's
// local entries and their setup pages, and a source fetched on it.
import { join } from "node:path";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { fillStore, launchBrowser, openPage, startShell } from "./support.mjs";
import { boundConnection, writeInstance } from "./connections-support.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const openTab = async (page, name, testId) => {
  await page.getByRole("tab", { name }).click();
  await page.getByTestId(testId).waitFor();
};
const openSetup = async (page, id) => {
  await openTab(page, "Connections", "connections");
  await page.getByRole("button", { name: "+ Add connection" }).click();
  await page.getByTestId(`catalogue-${id}`).first().click();
  await page.getByTestId("setup-page").waitFor();
};
const flat = (text) => text.replace(/\s+/g, " ").trim();

test("the first-run panel, Contacts and a connection of this machine call it a computer", async () => {
  const shell = await startShell();
  try {
    const { page } = await openPage(browser, shell);
    const onboarding = page.getByTestId("onboarding");
    await onboarding.getByText("Start with your computer").waitFor();
    assert.equal(
      flat(await onboarding.locator(".lead").textContent()),
      "Read and triage your DMs across iMessage, Instagram, LinkedIn, Slack and more — all on this computer, nothing uploaded.",
    );

    await openTab(page, "People", "identity-banner");
    await page
      .getByTestId("identity-banner")
      .getByText("Match handles to your Contacts so people show their real names — runs on this computer, nothing uploaded.")
      .waitFor();

    // Contacts on without an address book, and a connection no browser has fetched yet: the
    // Connections tab names what Contacts waits for, and the connection's detail says that no
    // browser profile has it yet (it is no connection of this machine).
    await openTab(page, "Connections", "connections");
    await page.getByTestId("identity").getByText("Name your People from your Contacts").waitFor();

    await shell.value("enable_contacts");
    await shell.value("add_connection", { platform: "slack", method: "extension" });
    await page.reload();
    await openTab(page, "Connections", "connections");
    await page.getByTestId("identity").getByText("Contacts can't be read yet — finish in People").waitFor();
    await page.getByTestId("pending-group").getByTestId("connection-card").click();
    const detail = page.getByTestId("connection-detail");
    await detail.getByText("← Connections").waitFor();
    assert.equal(flat(await detail.locator(".detail-head .small.dim").textContent()), "Slack · no browser profile yet");
    assert.doesNotMatch(await detail.textContent(), /Mac|this computer/);
  } finally {
    await shell.stop();
  }
});

test("Connections calls this machine a computer: its section, the local entries and their pages, a source on it", async () => {
  const shell = await startShell();
  try {
    // A LinkedIn connection fetched through the browser profile "Home" and on this machine.
    writeInstance(shell, "A", { profileName: "Home" });
    await boundConnection(shell, "linkedin", "A");
    await fillStore(shell, { linkedin: { accounts: [{ id: "linkedin-acct", chromeProfileId: "local" }], conversations: [] } });
    const { page } = await openPage(browser, shell);
    await openTab(page, "Connections", "connections");
    assert.equal(flat(await page.getByTestId("this-mac").locator(".section-head").textContent()), "This computer");

    await page.getByRole("button", { name: "+ Add connection" }).click();
    for (const id of ["whatsapp", "imessage"]) {
      const entry = page.getByTestId("add-source").getByTestId(`catalogue-${id}`);
      assert.equal(await entry.getByTestId("entry-state").textContent(), "on this computer");
      assert.equal(await entry.getByText("local", { exact: true }).getAttribute("title"), "on this computer");
    }
    const blurbs = {
      whatsapp: "Links this computer as a WhatsApp companion device — nothing leaves the machine.",
      imessage: null, // its blurb is the grant's; here the body says where Messages is read
    };
    for (const [id, blurb] of Object.entries(blurbs)) {
      await page.getByTestId("add-source").getByTestId(`catalogue-${id}`).click();
      const head = page.getByTestId("setup-page").locator(".detail-head");
      await head.waitFor();
      assert.equal(await head.locator(".small.dim").textContent(), "on this computer");
      assert.deepEqual(await head.locator(".card-text").allTextContents(), blurb === null ? [] : [blurb]);
      await page.getByRole("button", { name: "← Connections" }).click();
      await page.getByTestId("add-source").waitFor();
    }

    // The card says where else the connection is fetched; its detail offers each place to fetch via.
    const card = page.getByTestId("connection-card");
    const also = card.getByText(/^also in /);
    await also.waitFor();
    assert.match(await also.textContent(), /^also in (Home|this computer)$/);
    await card.click();
    const via = page.getByTestId("fetch-via");
    await via.waitFor();
    const names = (await via.getByRole("button").allTextContents()).map((n) => n.replace(/ ✓$/, "")).sort();
    assert.deepEqual(names, ["Home", "this computer"]);
    assert.doesNotMatch(await page.getByTestId("connections").textContent(), /\bMac\b/);
  } finally {
    await shell.stop();
  }
});

test("WhatsApp linked and syncing: the companion device is this computer", async () => {
  const shell = await startShell();
  try {
    const { page } = await openPage(browser, shell, { asWindow: true });
    await openSetup(page, "whatsapp");
    const frame = (value) => page.evaluate((f) => window.__zometEvent("whatsapp-status", f), value);
    await frame({ type: "connection", data: { state: "open" } });
    const linked = page.locator("[data-testid=whatsapp-case][data-case=linked]");
    await linked.getByText("Companion device on this computer.").waitFor();
    await frame({ type: "ready" });
    const syncing = page.locator("[data-testid=whatsapp-case][data-case=syncing]");
    await syncing.getByText("WhatsApp is streaming your recent chats to this computer — this can take a moment.", { exact: false }).waitFor();
  } finally {
    await shell.stop();
  }
});

test("a failed access check offers the steps of no grant; adding Messages without its database says where it looked", async () => {
  const shell = await startShell();
  try {
    const { page } = await openPage(browser, shell);
    await page.route("**/invoke", async (route) => {
      if (JSON.parse(route.request().postData()).cmd === "full_disk_access_status")
        return route.fulfill({ contentType: "application/json", body: JSON.stringify({ ok: false, error: "unreachable" }) });
      return route.continue();
    });
    await openSetup(page, "imessage");
    const body = page.getByTestId("setup-page");
    await body.getByTestId("fda-panel").getByText("Zomet could not check whether it can read the system's databases.").waitFor();
    assert.equal(await body.getByRole("button").filter({ hasText: /Open Settings|Restart/ }).count(), 0);
    assert.doesNotMatch(await body.locator(".setup-body").textContent(), /Full Disk Access|Settings|Mac/);

    await body.getByRole("button", { name: "Add iMessage" }).click();
    const banner = page.getByTestId("error-banner");
    await banner.waitFor();
    assert.equal(
      await banner.locator(".banner-text").textContent(),
      `chat.db not found at ${join(shell.userHome, "Library", "Messages", "chat.db")}`,
    );
  } finally {
    await shell.stop();
  }
});
