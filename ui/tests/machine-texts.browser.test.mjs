// Browser tests of the texts that describe the machine the application runs on: here it is no
// Mac, and the page says "this computer" where it names it, as the back end's access answer tells;
// a failed access check offers the steps of no grant; adding Messages without its database says
// where it was looked for.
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
      .getByText("Match handles to your macOS Contacts so people show their real names — runs on this computer, nothing uploaded.")
      .waitFor();

    // Contacts on without an address book, and a connection no browser has fetched yet: the
    // Connections tab names what Contacts waits for, and the connection's detail goes back to
    // this machine, whose connection it counts as until a browser fetches it.
    await shell.value("enable_contacts");
    await shell.value("add_connection", { platform: "slack", method: "extension" });
    await page.reload();
    await openTab(page, "Connections", "connections");
    await page.getByTestId("identity").getByText("Contacts can't be read yet — finish in People").waitFor();
    await page.getByTestId("pending-group").getByTestId("connection-card").click();
    const detail = page.getByTestId("connection-detail");
    await detail.getByText("← this computer").waitFor();
    assert.equal(flat(await detail.locator(".detail-head .small.dim").textContent()), "Slack · this computer");
    assert.doesNotMatch(await detail.textContent(), /Mac/);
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
