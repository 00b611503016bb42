// Browser tests of the Stream tab over notification records in a real store: the source chips,
// "show muted", the "notifications-updated" subscription, "Handled", and answers made stale.
import { execFileSync } from "node:child_process";
import { join } from "node:path";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { keepScreenshot, launchBrowser, minutesAgo, openPage, startShell, until } from "./support.mjs";
import { writeNotificationDb } from "./system-dbs.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const sql = (shell, statement) => execFileSync("sqlite3", [join(shell.home, "data", "zomet.db"), statement]);
const quote = (v) => (v === null ? "NULL" : `'${String(v).replaceAll("'", "''")}'`);

function addNotification(shell, { id, bundle, app, source = "mac", title, body = null, minutes = 1 }) {
  sql(
    shell,
    "INSERT INTO notifications (id, bundle_id, app_name, source, title, body, delivered_at) VALUES (" +
      [id, bundle, app, source, title, body, minutesAgo(minutes)].map(quote).join(", ") +
      ")",
  );
}

// A shell whose notification centre can be read, with records already in the store.
async function streamShell() {
  const shell = await startShell();
  writeNotificationDb(shell);
  await shell.value("get_setting", { key: "none" }); // the store exists once a command ran
  addNotification(shell, { id: "n1", bundle: "com.example.chat", app: "Chat", title: "Anna", body: "Lunch?", minutes: 2 });
  addNotification(shell, { id: "n2", bundle: "com.example.mail", app: "Mail", title: "Invoice", minutes: 5 });
  addNotification(shell, { id: "n3", bundle: "com.example.games", app: "Games", title: "Your turn", minutes: 9 });
  await shell.value("set_setting", { key: "notif_muted:com.example.games", value: "true" });
  return shell;
}

async function openStream(shell) {
  const opened = await openPage(browser, shell, { asWindow: true });
  await opened.page.getByRole("tab", { name: "Stream" }).click();
  await opened.page.getByTestId("stream").waitFor();
  return opened;
}

const rowApps = (page) => page.locator("[data-testid=stream-row] .stream-app").allTextContents();

test("chips filter by source, muted records need 'show muted', and events reload the list", async () => {
  const shell = await streamShell();
  try {
    const { page, calls } = await openStream(shell);
    await page.getByTestId("stream-row").first().waitFor();
    assert.deepEqual(await rowApps(page), ["Chat", "Mail"]);
    assert.deepEqual(calls.find((c) => c.cmd === "list_notifications").args, { limit: 200, includeMuted: false });

    // Only Mac records: the iPhone filter shows the empty text although records exist.
    await page.getByRole("button", { name: "iPhone" }).click();
    await page.getByText("Nothing in the stream yet. New notifications appear here within seconds.").waitFor();
    // This machine's chip is named as the texts name it here: no Mac.
    assert.equal(await page.getByRole("button", { name: "This Mac" }).count(), 0);
    await page.getByRole("button", { name: "This computer" }).click();
    await page.getByTestId("stream-row").first().waitFor();
    assert.deepEqual(await rowApps(page), ["Chat", "Mail"]);
    // Its rows carry the same name.
    assert.deepEqual(await page.getByTestId("stream-row").locator(".badge").allTextContents(), ["Computer", "Computer"]);
    await page.getByRole("button", { name: "All" }).click();

    await page.getByLabel("show muted").check();
    await page.locator(".stream-row", { hasText: "Games" }).waitFor();
    assert.equal(await page.locator(".stream-row", { hasText: "Games" }).locator(".badge", { hasText: "muted" }).count(), 1);
    await keepScreenshot(page, "stream");
    await page.getByLabel("show muted").uncheck();
    await page.locator(".stream-row", { hasText: "Games" }).waitFor({ state: "detached" });

    // A record handled elsewhere leaves at the next event; a new one arrives.
    sql(shell, "UPDATE notifications SET handled = 1 WHERE id = 'n2'");
    addNotification(shell, { id: "n4", bundle: "com.example.phone", app: "Phone", source: "iphone", title: "Call", minutes: 0 });
    await page.evaluate(() => window.__zometEvent("notifications-updated", null));
    await page.locator(".stream-row", { hasText: "Phone" }).waitFor();
    assert.deepEqual(await rowApps(page), ["Phone", "Chat"]);
    await page.getByRole("button", { name: "iPhone" }).click();
    assert.deepEqual(await rowApps(page), ["Phone"]);
    await page.getByRole("button", { name: "All" }).click();

    // Handled: gone at once, and stored.
    const chat = page.locator(".stream-row", { hasText: "Chat" });
    await chat.hover();
    await chat.getByRole("button", { name: "Handled" }).click();
    await chat.waitFor({ state: "detached" });
    assert.equal(String(sql(shell, "SELECT handled FROM notifications WHERE id = 'n1'")).trim(), "1");

    // An event after the view left makes no call.
    await page.getByRole("tab", { name: "Settings" }).click();
    const before = calls.filter((c) => c.cmd === "list_notifications").length;
    await page.evaluate(async () => {
      window.__zometEvent("notifications-updated", null);
      // A call the event made would be sent before this one, which marks the end of the window.
      await new Promise((resolve) => setTimeout(resolve, 0));
      await fetch("/invoke", { method: "POST", body: JSON.stringify({ cmd: "sentinel", args: {} }) });
    });
    await until(() => calls.some((c) => c.cmd === "sentinel"), "the sentinel call");
    assert.equal(calls.filter((c) => c.cmd === "list_notifications").length, before);
  } finally {
    await shell.stop();
  }
});

test("a slow answer made stale by toggling 'show muted' is dropped", async () => {
  const shell = await streamShell();
  try {
    const { page } = await openStream(shell);
    await page.getByTestId("stream-row").first().waitFor();
    // Every list the page draws, in order, from here on.
    await page.evaluate(() => {
      window.__listsDrawn = [];
      const list = () => [...document.querySelectorAll("[data-testid=stream-row] .stream-app")].map((e) => e.textContent).join(",");
      new MutationObserver(() => {
        const drawn = window.__listsDrawn;
        if (drawn[drawn.length - 1] !== list()) drawn.push(list());
      }).observe(document.querySelector("[data-testid=stream]"), { subtree: true, childList: true, characterData: true });
    });
    // The next unmuted request is held back until after the muted one has answered.
    let release;
    const held = new Promise((resolve) => (release = resolve));
    let holding = true;
    let heldRequest = null;
    await page.route("**/invoke", async (route) => {
      const body = JSON.parse(route.request().postData());
      if (holding && body.cmd === "list_notifications" && body.args.includeMuted === false) {
        holding = false;
        heldRequest = route.request();
        await held;
      }
      await route.continue();
    });
    await page.getByLabel("show muted").check();
    await page.locator(".stream-row", { hasText: "Games" }).waitFor();
    await page.getByLabel("show muted").uncheck(); // this request is held
    await until(() => heldRequest !== null, "the held request");
    const mutedAnswer = page.waitForResponse((response) => {
      const body = response.request().postDataJSON();
      return body?.cmd === "list_notifications" && body.args.includeMuted === true;
    });
    await page.getByLabel("show muted").check();
    await mutedAnswer;
    await page.locator(".stream-row", { hasText: "Games" }).waitFor();
    const staleAnswer = page.waitForEvent("requestfinished", (request) => {
      const body = request.postDataJSON();
      return body?.cmd === "list_notifications" && body.args.includeMuted === false;
    });
    release();
    await staleAnswer;
    // A later answer that the page does take marks the end of the window in which the stale one
    // could have been drawn: a new record, listed after the next event.
    addNotification(shell, { id: "n5", bundle: "com.example.news", app: "News", title: "Later", minutes: 0 });
    await page.evaluate(() => window.__zometEvent("notifications-updated", null));
    await page.locator(".stream-row", { hasText: "News" }).waitFor();
    assert.deepEqual(await rowApps(page), ["News", "Chat", "Mail", "Games"]);
    const drawn = await page.evaluate(() => window.__listsDrawn);
    assert.ok(!drawn.includes("Chat,Mail"), `the stale list was drawn: ${drawn.join(" | ")}`);
  } finally {
    await shell.stop();
  }
});

// No notification centre database is where it is looked for here, and Linux has no Full Disk
// Access to ask for: the note says where it looked, and the empty stream promises nothing.
test("an unavailable stream says where it looked and promises nothing; an available one promises", async () => {
  const shell = await startShell();
  try {
    const where = join(shell.userHome, "Library", "Group Containers", "group.com.apple.usernoted", "db2", "db");
    assert.deepEqual(await shell.value("notification_stream_status"), {
      available: false,
      reason: `no notification database at ${where}`,
    });
    const { page } = await openStream(shell);
    // The note shows once both the stream's status and the system's access have answered.
    const note = page.getByRole("note");
    await note.waitFor();
    assert.equal((await note.textContent()).replace(/\s+/g, " "), `Notification stream unavailable — no notification database at ${where}.`);
    await page.getByText("Nothing in the stream yet.").waitFor();
    assert.equal(await page.locator(".empty").textContent(), "Nothing in the stream yet.");
    await page.close();

    writeNotificationDb(shell);
    assert.deepEqual(await shell.value("notification_stream_status"), { available: true });
    const reopened = await openStream(shell);
    await reopened.page.getByText("Nothing in the stream yet. New notifications appear here within seconds.").waitFor();
    assert.equal(await reopened.page.getByRole("note").count(), 0);
  } finally {
    await shell.stop();
  }
});
