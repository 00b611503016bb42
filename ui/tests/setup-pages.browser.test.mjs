// Browser tests of the source setup pages: Messages where there is no Full Disk Access to grant,
// Gmail through the fake gog client, the WhatsApp pairing code, and the declare card and fetch
// steps of the extension platforms.
import { chmodSync, copyFileSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import jsQR from "jsqr";
import { launchBrowser, minutesAgo, openPage, startShell, toastShown } from "./support.mjs";
import { boundConnection, writeInstance } from "./connections-support.mjs";
import { writeChatDb } from "./system-dbs.mjs";

const FAKES = join(import.meta.dirname, "..", "..", "tests", "fakes");
const FAKE_GOG = join(FAKES, "fake_gog");
const FAKE_BRIDGE = join(FAKES, "whatsapp_bridge.js");

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const openSetup = async (shell, id, options) => {
  const opened = await openPage(browser, shell, options);
  await opened.page.getByRole("tab", { name: "Connections" }).click();
  await opened.page.getByRole("button", { name: "+ Add connection" }).click();
  await opened.page.getByTestId(`catalogue-${id}`).first().click();
  await opened.page.getByTestId("setup-page").waitFor();
  return opened;
};

test("Messages: the page says where the databases are read from and what is missing, and offers no settings", async () => {
  const shell = await startShell();
  try {
    const { page, calls } = await openSetup(shell, "imessage");
    const body = page.getByTestId("setup-page");
    await body.getByText("Zomet reads your Messages database directly — nothing is uploaded.").waitFor();
    await body.getByTestId("fda-place").first().waitFor();
    assert.equal(
      await body.locator(".fda-text").textContent(),
      "Linux has no Full Disk Access to grant. Zomet reads a Mac's Messages, Contacts and notification databases copied to the same places under your home folder:",
    );
    const chatDb = join(shell.userHome, "Library", "Messages", "chat.db");
    const place = (name) => body.getByTestId("fda-place").filter({ hasText: name });
    assert.equal(await place("Messages").textContent(), `Messages ${chatDb} not found`);
    assert.doesNotMatch(await body.locator(".setup-body").textContent(), /this Mac|Settings|Restart/);
    assert.doesNotMatch(await body.textContent(), /Asks for Full Disk Access/);
    assert.equal(await body.getByRole("button").filter({ hasText: /Open Settings|Restart/ }).count(), 0);

    // A database copied into place reads as such when the window is next focused; adding Messages
    // then says where it reads from.
    writeChatDb(shell, [{ handle: "+15550001111", messages: [{ text: "hello", minutesAgo: 5 }] }]);
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await place("Messages").filter({ hasText: "readable" }).waitFor();
    await body.getByRole("button", { name: "Add iMessage" }).click();
    await body.getByText(`Reading Messages from ${chatDb}.`).waitFor();
    assert.equal(calls.filter((c) => c.cmd === "open_fda_settings").length, 0);
    assert.deepEqual(await shell.invoke("open_fda_settings"), { ok: false, error: "There is no Full Disk Access to grant on Linux" });
  } finally {
    await shell.stop();
  }
});

test("Gmail: install steps without gog, the inbox list after Re-check, no accounts and a failed list", async () => {
  const bin = mkdtempSync(join(tmpdir(), "zomet-gog-"));
  const gog = join(bin, "gog");
  const shell = await startShell({ ZOMET_GOG_BIN: gog, FAKE_GOG_DIR: bin });
  try {
    const { page } = await openSetup(shell, "email");
    const install = page.getByTestId("gmail-install");
    await install.getByText("gog auth login").waitFor();
    // No keychain and no brew where the system has no Full Disk Access grant: this is no Mac.
    assert.equal(
      (await install.locator(".card-text").textContent()).replace(/\s+/g, " "),
      "Email uses the gog CLI — the official Gmail API, run locally. Your tokens stay with gog on this computer; Zomet never sees them.",
    );
    assert.equal((await install.locator(".steps li").first().textContent()).trim(), "Install it: see gogcli.sh");
    assert.doesNotMatch(await install.textContent(), /macOS|keychain|brew/);

    copyFileSync(FAKE_GOG, gog);
    chmodSync(gog, 0o755);
    writeFileSync(join(bin, "accounts.json"), JSON.stringify({ accounts: [] }));
    await install.getByRole("button", { name: "↻ Re-check" }).click();
    const none = page.getByTestId("gmail-no-accounts");
    await none.getByText("gog is installed, but no Gmail-authorized inbox yet. Authorize one in a terminal:").waitFor();
    // The card shows while its first listing still runs ("Checking…"); the fixtures change only
    // once it has answered, so each answer below is the one its own Re-check asked for.
    const recheck = none.getByRole("button", { name: "↻ Re-check for inboxes" });
    await recheck.waitFor();

    writeFileSync(join(bin, "accounts.err"), "token store locked");
    writeFileSync(join(bin, "accounts.status"), "3");
    await recheck.click();
    await none.locator(".card-error").getByText(/token store locked/).waitFor();

    rmSync(join(bin, "accounts.err"));
    rmSync(join(bin, "accounts.status"));
    writeFileSync(
      join(bin, "accounts.json"),
      JSON.stringify({ accounts: [{ email: "Ann@Example.com", services: ["gmail"] }, { email: "bob@example.com", services: ["gmail"] }] }),
    );
    await recheck.click();
    const rows = page.getByTestId("gmail-account");
    await rows.nth(1).waitFor();
    assert.deepEqual(await rows.locator(".mono").allTextContents(), ["Ann@Example.com", "bob@example.com"]);
    assert.equal(await rows.getByRole("button", { name: "Add" }).count(), 2);
  } finally {
    await shell.stop();
    rmSync(bin, { recursive: true, force: true });
  }
});

// Reads the drawn code back: the SVG painted on a white canvas, decoded here.
async function decodeCode(page) {
  const { width, height, data } = await page.getByTestId("qr-code").evaluate(async (panel) => {
    const svg = panel.querySelector("svg");
    const size = svg.width.baseVal.value;
    const image = new Image();
    image.src = "data:image/svg+xml;base64," + btoa(new XMLSerializer().serializeToString(svg));
    await image.decode();
    const canvas = document.createElement("canvas");
    canvas.width = canvas.height = size + 32;
    const context = canvas.getContext("2d");
    context.fillStyle = "#fff";
    context.fillRect(0, 0, canvas.width, canvas.height);
    context.drawImage(image, 16, 16, size, size);
    const pixels = context.getImageData(0, 0, canvas.width, canvas.height);
    return { width: pixels.width, height: pixels.height, data: Array.from(pixels.data) };
  });
  return jsQR(Uint8ClampedArray.from(data), width, height)?.data ?? null;
}

// Installs the fake WhatsApp bridge where the application looks for it, with its scenario.
function installFakeBridge(shell, scenario) {
  const bin = join(shell.home, "bin");
  mkdirSync(bin, { recursive: true });
  const path = join(bin, "zomet-whatsapp");
  copyFileSync(FAKE_BRIDGE, path);
  chmodSync(path, 0o755);
  writeFileSync(`${path}.scenario.json`, JSON.stringify(scenario));
}

test("WhatsApp: the bridge's qr frame is drawn as a code, a new frame replaces it, syncing wins", async () => {
  const shell = await startShell();
  try {
    const first = "2@first-pairing-text,abc";
    installFakeBridge(shell, { start: [{ type: "qr", data: { qr: first }, attempt: 1 }] });
    const { page } = await openSetup(shell, "whatsapp", { asWindow: true });
    const frame = (value) => page.evaluate((f) => window.__zometEvent("whatsapp-status", f), value);
    await page.getByRole("button", { name: "Add WhatsApp" }).click();
    await page.getByText("Scan to link this device").waitFor();
    const svg = page.getByTestId("qr-code").locator("svg");
    assert.deepEqual([await svg.getAttribute("width"), await svg.getAttribute("height")], ["220", "220"]);
    assert.equal(await decodeCode(page), first);

    // Later frames are delivered as the window delivers the bridge's events.
    await frame({ type: "qr", data: { qr: "2@second-pairing-text,xyz" } });
    for (let i = 0; i < 20 && (await decodeCode(page)) !== "2@second-pairing-text,xyz"; i++)
      await new Promise((r) => setTimeout(r, 100));
    assert.equal(await decodeCode(page), "2@second-pairing-text,xyz");
    await frame({ type: "qr", data: {} });
    assert.equal(await decodeCode(page), "2@second-pairing-text,xyz", "a frame without a text changes nothing");

    await frame({ type: "ready" });
    const syncing = page.locator("[data-testid=whatsapp-case][data-case=syncing]");
    await syncing.getByText("Syncing recent messages…").waitFor();
    await syncing.getByText("Linked").waitFor();
  } finally {
    await shell.stop();
  }
});

test("Messages turned on without its database is not connected: it says what it waits for until the database is there", async () => {
  const shell = await startShell();
  try {
    const { page } = await openSetup(shell, "imessage");
    const body = page.getByTestId("setup-page");
    await body.getByRole("button", { name: "Add iMessage" }).click();
    const waiting = body.getByTestId("messages-waiting");
    await waiting.getByText("Not reading yet — waiting for the Messages database").waitFor();
    await waiting.getByTestId("fda-place").filter({ hasText: "Messages" }).filter({ hasText: "not found" }).waitFor();
    assert.doesNotMatch(await body.textContent(), /Connected/);
    // The first sync's failure is told over the page too.
    const banner = page.getByTestId("error-banner");
    await banner.getByText(/^chat\.db not found at /).waitFor();
    await banner.getByRole("button", { name: "Dismiss" }).click();

    // The catalogue says the same among this machine's sources, with no green dot.
    await body.getByRole("button", { name: "← Connections" }).click();
    const entry = page.getByTestId("this-mac").getByTestId("catalogue-imessage");
    await entry.waitFor();
    assert.equal(await entry.getByTestId("entry-state").textContent(), "waiting for the Messages database");
    assert.equal(await entry.locator(".dot.green").count(), 0);

    // The database copied into place: on the window's next focus it reads, and is connected.
    writeChatDb(shell, [{ handle: "+15550001111", messages: [{ text: "hello", minutesAgo: 5 }] }]);
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await page.waitForFunction(
      () => document.querySelector("[data-testid=this-mac] [data-testid=catalogue-imessage] [data-testid=entry-state]")?.textContent !== "waiting for the Messages database",
    );
    assert.match(await entry.getByTestId("entry-state").textContent(), /^(connected|\d+ conversations)$/);
  } finally {
    await shell.stop();
  }
});

test("WhatsApp: a connect without a bridge shows the answer's text on the page", async () => {
  const shell = await startShell();
  try {
    const { page } = await openSetup(shell, "whatsapp");
    const add = page.locator("[data-testid=whatsapp-case][data-case=add]");
    await add.getByRole("button", { name: "Add WhatsApp" }).click();
    const alert = add.getByRole("alert");
    await alert.waitFor();
    const answer = await shell.invoke("whatsapp_connect");
    assert.equal(answer.ok, false);
    assert.match(answer.error, /^whatsapp sidecar not built - /);
    assert.equal(await alert.textContent(), answer.error);
    await add.getByRole("button", { name: "Add WhatsApp" }).waitFor();

    // The failed Add left no connection to count, nor one waiting unseen.
    assert.deepEqual(await shell.value("list_connections"), []);
    await page.getByRole("button", { name: "← Connections" }).click();
    await page.getByTestId("this-mac").waitFor();
    assert.equal((await page.locator(".view-head h2").textContent()).replace(/\s+/g, " ").trim(), "Connections 0");
  } finally {
    await shell.stop();
  }
});

test("Slack: Add waits for a workspace; Fetch now waits for an online browser", async () => {
  const shell = await startShell();
  try {
    const { page, calls } = await openSetup(shell, "slack");
    const add = page.getByRole("button", { name: "Add Slack workspace" });
    assert.equal(await add.isDisabled(), true);
    const field = page.getByPlaceholder("acme  or  https://acme.slack.com");
    await field.fill("   ");
    assert.equal(await add.isDisabled(), true);
    await field.fill("  acme ");
    await field.press("Enter");
    await toastShown(page, "Added Slack · acme");
    assert.deepEqual(calls.find((c) => c.cmd === "add_connection").args, { platform: "slack", method: "extension", workspaceHint: "acme" });

    await page.getByTestId("step-3").waitFor();
    const fetchNow = page.getByRole("button", { name: "Fetch now" });
    assert.equal(await fetchNow.isDisabled(), true);
    await page.getByText("no Chrome profile connected yet").waitFor();
    await page.getByTestId("step-1").getByText("Install the Zomet extension").waitFor();
  } finally {
    await shell.stop();
  }
});

test("other extension platforms declare without a hint", async () => {
  const shell = await startShell();
  try {
    const { page, calls } = await openSetup(shell, "tinder");
    await page.getByRole("button", { name: "Add Tinder" }).click();
    await toastShown(page, "Added Tinder");
    assert.deepEqual(calls.find((c) => c.cmd === "add_connection").args, { platform: "tinder", method: "extension" });
  } finally {
    await shell.stop();
  }
});

test("an active platform: Fetch again with no online browser says so; Add another opens the declare card", async () => {
  const shell = await startShell();
  try {
    writeInstance(shell, "P", { profileName: "Home", online: false, lastSeen: minutesAgo(5) });
    writeInstance(shell, "Q", { profileName: "Work", online: false, lastSeen: minutesAgo(5) });
    await boundConnection(shell, "linkedin", "P");
    const { page, calls } = await openSetup(shell, "linkedin");
    await page.getByTestId("step-1").getByText("Zomet extension installed in 2 browsers").waitFor();
    await page.getByTestId("step-1").getByText(/^(Home · Work|Work · Home) — connect below from the one you use for LinkedIn\.$/).waitFor();
    await page.getByRole("button", { name: "Fetch again" }).click();
    await toastShown(page, "No Chrome profile connected yet");
    assert.equal(calls.filter((c) => c.cmd === "request_extension_fetch").length, 0);
    await page.getByRole("button", { name: "＋ Add another LinkedIn account" }).click();
    await page.getByTestId("declare-card").getByText(/^Log into your other LinkedIn account in a separate Chrome profile/).waitFor();
  } finally {
    await shell.stop();
  }
});
