// Browser tests of Pull: each platform's conversation goes to that platform's own channel, from an
// Inbox row and from the person view alike, with every channel able to answer (the fake WhatsApp
// bridge, a Messages database, Gmail with no inbox to sync, a Slack bound to an online browser);
// a platform no browser fulfils still reports its failure in the banner.
import { chmodSync, copyFileSync, mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { fillStore, keepScreenshot, launchBrowser, minutesAgo, openPage, startShell, toastShown, until } from "./support.mjs";
import { boundConnection, writeInstance } from "./connections-support.mjs";
import { writeChatDb } from "./system-dbs.mjs";

const FAKE_BRIDGE = join(import.meta.dirname, "..", "..", "tests", "fakes", "whatsapp_bridge.js");

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

function conversation(id, person, minutes, text) {
  return {
    conversationId: id,
    participants: [{ id: person.id, name: person.name }],
    lastActivityAt: minutesAgo(minutes),
    unreadCount: 0,
    messages: [{ id: `${id}-m`, senderId: person.id, senderName: person.name, text, timestamp: minutesAgo(minutes), isFromMe: false }],
  };
}

async function pullShell() {
  const shell = await startShell();
  const bin = join(shell.home, "bin");
  mkdirSync(bin, { recursive: true });
  copyFileSync(FAKE_BRIDGE, join(bin, "zomet-whatsapp"));
  chmodSync(join(bin, "zomet-whatsapp"), 0o755);
  writeFileSync(join(bin, "zomet-whatsapp.scenario.json"), JSON.stringify({ replies: { fetch_history: { ok: true, result: { requested: 20 } } } }));
  writeInstance(shell, "P", { profileName: "Home" });
  await boundConnection(shell, "slack", "P");
  writeChatDb(shell, [{ handle: "+15551230001", messages: [{ text: "Are we still on for Friday?", minutesAgo: 50 }] }]);
  await shell.value("sync_imessage");
  await fillStore(shell, {
    whatsapp: {
      accounts: [{ id: "whatsapp:local", username: "zed", displayName: "Zed" }],
      conversations: [conversation("4915100000001@s.whatsapp.net", { id: "4915100000001@s.whatsapp.net", name: "Eve" }, 10, "call me")],
    },
    email: {
      accounts: [{ id: "zed@example.org", username: "zed@example.org", displayName: "Zed" }],
      conversations: [conversation("thread-1", { id: "frank@example.org", name: "Frank" }, 20, "Invoice")],
    },
    slack: {
      accounts: [{ id: "slack-acct", chromeProfileId: "P" }],
      conversations: [conversation("C-anna", { id: "U-anna", name: "Anna Berg" }, 30, "Lunch tomorrow?")],
    },
    linkedin: {
      accounts: [{ id: "linkedin-acct" }],
      conversations: [conversation("L-gus", { id: "gus", name: "Gus" }, 40, "hello")],
    },
  });
  return shell;
}

const pullCalls = (calls) =>
  calls.filter((c) => ["whatsapp_fetch_history", "sync_imessage", "sync_email", "request_conversation_fetch"].includes(c.cmd));

test("Pull on an Inbox row calls its platform's channel; a success leaves no banner", async () => {
  const shell = await pullShell();
  try {
    const { page, calls } = await openPage(browser, shell);
    await page.getByTestId("conversation-list").waitFor();
    const rows = page.getByTestId("conversation-row");
    const messagesRow = page.locator("[data-conversation-key^='imessage-']");
    await messagesRow.waitFor();
    const cases = [
      [rows.filter({ hasText: "Eve" }), "whatsapp_fetch_history", { conversationId: "4915100000001@s.whatsapp.net", count: 20 }],
      [messagesRow, "sync_imessage", {}],
      [rows.filter({ hasText: "Frank" }), "sync_email", {}],
      [rows.filter({ hasText: "Anna Berg" }), "request_conversation_fetch", { platform: "slack", conversationId: "C-anna" }],
    ];
    // The page asks what changed since the document it holds.
    const loadCount = () => calls.filter((c) => c.cmd === "load_conversation_changes").length;
    let loads;
    for (const [row, cmd, args] of cases) {
      // Each pull shows its own toast: the one before has gone.
      await page.getByTestId("toast").waitFor({ state: "detached" });
      const before = pullCalls(calls).length;
      loads = loadCount();
      const answered = page.waitForResponse((r) => r.url().endsWith("/invoke") && JSON.parse(r.request().postData()).cmd === cmd);
      await row.getByRole("button", { name: "Pull" }).click();
      const answer = await (await answered).json();
      assert.ok(answer.ok, `${cmd}: ${answer.error}`);
      assert.deepEqual(pullCalls(calls).slice(before), [{ cmd, args }]);
      await toastShown(page, "Pulling more messages…");
      assert.equal(await page.getByTestId("error-banner").count(), 0, cmd);
    }
    // The refresh 2.5 s after a pull leaves the list in place and no banner either.
    await until(() => loadCount() > loads, "the refresh after the last pull");
    await page.getByTestId("conversation-list").waitFor();
    assert.equal(await page.getByTestId("error-banner").count(), 0);
    await keepScreenshot(page, "inbox-after-pulls");

    // A platform that only a browser fetches, with none connected, reports why.
    await rows.filter({ hasText: "Gus" }).getByRole("button", { name: "Pull" }).click();
    await page.getByTestId("error-banner").getByText("No connected browser fulfills linkedin — open it and connect first.").waitFor();
    assert.deepEqual(pullCalls(calls).at(-1), { cmd: "request_conversation_fetch", args: { platform: "linkedin", conversationId: "L-gus" } });
  } finally {
    await shell.stop();
  }
});

test("the person view pulls a Messages and a Gmail conversation through their own syncs", async () => {
  const shell = await pullShell();
  try {
    const { page, calls } = await openPage(browser, shell);
    await page.getByTestId("conversation-list").waitFor();
    for (const [row, cmd] of [
      [page.locator("[data-conversation-key^='imessage-']"), "sync_imessage"],
      [page.getByTestId("conversation-row").filter({ hasText: "Frank" }), "sync_email"],
    ]) {
      await row.getByRole("button", { name: "◐ Person" }).click();
      await page.getByTestId("person").waitFor();
      const before = pullCalls(calls).length;
      const answered = page.waitForResponse((r) => r.url().endsWith("/invoke") && JSON.parse(r.request().postData()).cmd === cmd);
      await page.getByRole("button", { name: "↻ Pull" }).click();
      const answer = await (await answered).json();
      assert.ok(answer.ok, `${cmd}: ${answer.error}`);
      await page.getByRole("button", { name: "↻ Pull" }).waitFor();
      assert.deepEqual(pullCalls(calls).slice(before), [{ cmd, args: {} }]);
      await page.getByRole("tab", { name: "Inbox" }).click();
      await page.getByTestId("conversation-list").waitFor();
    }
  } finally {
    await shell.stop();
  }
});
