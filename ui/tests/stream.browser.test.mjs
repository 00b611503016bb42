// Browser tests of the Stream tab over notification records in a real store: the source chips,
// "show muted", the "notifications-updated" subscription, "Handled", and answers made stale.
import { execFileSync } from "node:child_process";
import { join } from "node:path";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { keepScreenshot, launchBrowser, minutesAgo, openPage, startShell, until } from "./support.mjs";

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

async function streamShell() {
  const shell = await startShell();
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
    // The page has had the stale answer; its few bytes are read within this margin.
    await page.waitForTimeout(500);
    assert.deepEqual(await rowApps(page), ["Chat", "Mail", "Games"]);
  } finally {
    await shell.stop();
  }
});

test("an unavailable stream says so", async () => {
  const shell = await startShell();
  try {
    const status = await shell.value("notification_stream_status");
    const { page } = await openStream(shell);
    if (status.available === false) {
      const expected = `Notification stream unavailable${status.reason ? ` — ${status.reason}` : ""}. Full Disk Access is required.`;
      await page.getByRole("note").filter({ hasText: "Notification stream unavailable" }).waitFor();
      assert.equal((await page.getByRole("note").textContent()).replace(/\s+/g, " "), expected);
    }
    await page.getByText("Nothing in the stream yet.", { exact: false }).waitFor();
  } finally {
    await shell.stop();
  }
});
