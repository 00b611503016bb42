// Browser tests of the Inbox over a fixture store that the real native messaging host filled:
// which conversations show and in what order, the filters, status changes through the root's
// actions (one row changed in place), the error banner, the excluded section, and which clicks
// and keys open a conversation's link.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { fillStore, launchBrowser, minutesAgo, openPage, startShell, toastShown } from "./support.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// A conversation with one other participant whose messages are given as [sender id, text].
function conversation(id, person, minutes, messages, fields = {}) {
  return {
    conversationId: id,
    participants: person ? [{ id: person.id, name: person.name }] : [],
    lastActivityAt: minutesAgo(minutes),
    unreadCount: 0,
    messages: messages.map(([senderId, text], i) => ({
      id: `${id}-m${i}`,
      senderId,
      senderName: senderId === "me" ? "Zed" : person?.name,
      text,
      timestamp: minutesAgo(minutes + messages.length - 1 - i),
      isFromMe: senderId === "me",
    })),
    ...fields,
  };
}

const FIXTURE = {
  slack: {
    accounts: [{ id: "slack:T1", username: "zed", displayName: "Zed" }],
    conversations: [
      conversation("C-read", { id: "U-carl", name: "Carl" }, 10, [["U-carl", "seen it?"]]),
      conversation("C-anna", { id: "U-anna", name: "Anna Berg" }, 30, [["U-anna", "Lunch tomorrow?"]]),
      conversation("C-mine", { id: "U-dana", name: "Dana" }, 60, [["U-dana", "ping"], ["me", "pong"]]),
      conversation("C-bob", { id: "U-bob", name: "Bob" }, 120, [["U-bob", "three things"]], { unreadCount: 3 }),
      conversation("C-nobody", null, 5, []),
      conversation("C-self", { id: "U-zed", name: "Zed" }, 5, [["U-zed", "note to self"]]),
    ],
  },
  whatsapp: {
    accounts: [{ id: "whatsapp:local", username: "zed", displayName: "Zed" }],
    conversations: [conversation("wa-eve", { id: "+4915100000001", name: "Eve" }, 180, [["+4915100000001", "call me"]])],
  },
  email: {
    accounts: [{ id: "zed@example.org", username: "zed@example.org", displayName: "Zed" }],
    conversations: [conversation("thread-1", { id: "frank@example.org", name: "Frank" }, 240, [["frank@example.org", "Invoice"]])],
  },
};

async function fixtureShell() {
  const shell = await startShell();
  await fillStore(shell, FIXTURE);
  await shell.value("set_setting", { key: "self_display_name", value: "zed" });
  await shell.value("set_conversation_status", { platform: "slack", conversationId: "C-read", status: "read" });
  return shell;
}

const titles = (page) => page.locator("[data-testid=conversation-row] .row-title").allTextContents();
const excludedTitles = (page) => page.locator("[data-testid=excluded-row] .row-title").allTextContents();
const row = (page, title) => page.getByTestId("conversation-row").filter({ hasText: title });

test("lists conversations newest first, hides empty and self-only ones, and filters to needs reply", async () => {
  const shell = await fixtureShell();
  try {
    const { page } = await openPage(browser, shell);
    await page.getByTestId("conversation-list").waitFor();
    assert.deepEqual(await titles(page), ["Carl", "Anna Berg", "Dana", "Bob", "Eve", "Frank"]);

    // "read" keeps its place with its chip and a Restore button, but has no Read button.
    const read = row(page, "Carl");
    assert.equal(await read.locator(".chip.status").textContent(), "read");
    assert.equal(await read.getByRole("button", { name: "Restore" }).count(), 1);
    assert.equal(await read.getByRole("button", { name: "Read", exact: true }).count(), 0);
    assert.equal(await row(page, "Dana").locator(".chip.turn").count(), 0);
    assert.equal(await row(page, "Bob").locator(".unread").textContent(), "3");

    // Needs reply: it is the user's turn and the conversation is not settled; unread first.
    const toggle = page.getByRole("button", { name: /^Needs reply/ });
    assert.equal(await toggle.textContent(), "Needs reply · 4");
    await toggle.click();
    assert.deepEqual(await titles(page), ["Bob", "Anna Berg", "Eve", "Frank"]);
    await toggle.click();

    // Chips: one per platform of the active conversations, sorted; choosing one narrows the list.
    const chips = page.locator(".chips button");
    assert.deepEqual(await chips.allTextContents(), ["All", "Email", "Slack", "WhatsApp"]);
    await page.getByRole("button", { name: "Slack", exact: true }).click();
    assert.deepEqual(await titles(page), ["Carl", "Anna Berg", "Dana", "Bob"]);
    await page.getByRole("button", { name: "All", exact: true }).click();
    assert.equal((await titles(page)).length, 6);
  } finally {
    await shell.stop();
  }
});

test("a message that comes after the page loaded reaches the list as a change: its row moves up and shows it", async () => {
  const shell = await fixtureShell();
  try {
    const { page, calls } = await openPage(browser, shell, { asWindow: true });
    await page.getByTestId("conversation-list").waitFor();
    assert.deepEqual(await titles(page), ["Carl", "Anna Berg", "Dana", "Bob", "Eve", "Frank"]);
    const before = await page.evaluate(() => window.__eventNames.length);
    const loads = calls.filter((c) => c.cmd === "load_conversations").length;

    await fillStore(shell, {
      slack: { conversations: [conversation("C-bob", { id: "U-bob", name: "Bob" }, 0, [["U-bob", "newest words"]])] },
    });
    await page.waitForFunction(
      () => document.querySelector("[data-testid=conversation-row] .row-title")?.textContent === "Bob",
    );
    assert.deepEqual(await titles(page), ["Bob", "Carl", "Anna Berg", "Dana", "Eve", "Frank"]);
    assert.match(await row(page, "Bob").textContent(), /newest words/);
    const names = await page.evaluate((from) => window.__eventNames.slice(from), before);
    assert.deepEqual(names, ["conversations-changed"], "the page is sent what changed, not the whole document");
    assert.equal(calls.filter((c) => c.cmd === "load_conversations").length, loads, "the page loaded the whole document again");
  } finally {
    await shell.stop();
  }
});

test("exclude moves a row to Excluded, a stale chip leaves the list empty, restore brings it back", async () => {
  const shell = await fixtureShell();
  try {
    const { page, calls } = await openPage(browser, shell);
    await page.getByTestId("conversation-list").waitFor();
    await page.getByRole("button", { name: "WhatsApp", exact: true }).click();
    assert.deepEqual(await titles(page), ["Eve"]);

    await row(page, "Eve").getByRole("button", { name: "Exclude" }).click();
    await page.getByTestId("excluded-section").waitFor();
    await toastShown(page, "Conversation excluded from Zomet");
    assert.deepEqual(await excludedTitles(page), ["Eve"]);
    assert.deepEqual(
      calls.filter((c) => c.cmd === "set_conversation_status").map((c) => c.args),
      [{ platform: "whatsapp", conversationId: "wa-eve", status: "excluded" }],
    );
    // The chosen platform has no active conversation left, and its chip is gone.
    assert.equal(await page.getByText("Nothing needs a reply.").count(), 1);
    assert.deepEqual(await page.locator(".chips button").allTextContents(), ["All", "Email", "Slack"]);

    await page.getByTestId("excluded-row").getByRole("button", { name: "Restore" }).click();
    await page.getByTestId("conversation-list").waitFor();
    assert.deepEqual(await titles(page), ["Eve"]);
    await toastShown(page, "Conversation restored");
    assert.equal(await page.getByTestId("excluded-section").count(), 0);
  } finally {
    await shell.stop();
  }
});

test("purging an excluded conversation asks once, in the button's place, and cancel keeps everything", async () => {
  const shell = await fixtureShell();
  try {
    await shell.value("set_conversation_status", { platform: "whatsapp", conversationId: "wa-eve", status: "excluded" });
    const { page, calls } = await openPage(browser, shell);
    const excluded = page.getByTestId("excluded-row");
    await excluded.waitFor();
    const restoreAt = () => excluded.getByRole("button", { name: "Restore" }).evaluate((b) => Math.round(b.getBoundingClientRect().left));
    const restore = await restoreAt();

    await excluded.getByRole("button", { name: "Purge local data" }).click();
    await excluded.getByRole("button", { name: "Click again to purge" }).waitFor();
    assert.equal(await restoreAt(), restore);
    await excluded.getByRole("button", { name: "cancel" }).click();
    await excluded.getByRole("button", { name: "Purge local data" }).waitFor();
    assert.equal(calls.filter((c) => c.cmd === "purge_excluded_conversation").length, 0);
    assert.equal((await shell.value("db_get_messages", { platform: "whatsapp", conversationId: "wa-eve" })).length, 1);

    await excluded.getByRole("button", { name: "Purge local data" }).click();
    await excluded.getByRole("button", { name: "Click again to purge" }).click();
    await toastShown(page, /^Purged 1 messages · /);
    assert.deepEqual(
      calls.filter((c) => c.cmd === "purge_excluded_conversation").map((c) => c.args),
      [{ platform: "whatsapp", conversationId: "wa-eve" }],
    );
    assert.equal((await shell.value("db_get_messages", { platform: "whatsapp", conversationId: "wa-eve" })).length, 0);
  } finally {
    await shell.stop();
  }
});

test("a row opens its conversation's link, a row without one opens nothing, and buttons never do", async () => {
  const shell = await fixtureShell();
  try {
    const { page } = await openPage(browser, shell, { asWindow: true });
    await page.getByTestId("conversation-list").waitFor();
    const opened = () => page.evaluate(() => window.__opened.slice());

    await row(page, "Frank").click();
    assert.deepEqual(await opened(), []);
    assert.equal(await row(page, "Frank").evaluate((e) => getComputedStyle(e).cursor), "auto");

    await row(page, "Eve").click();
    assert.deepEqual(await opened(), ["https://wa.me/4915100000001"]);
    assert.equal(await row(page, "Eve").evaluate((e) => getComputedStyle(e).cursor), "pointer");

    await row(page, "Eve").getByRole("button", { name: "Read", exact: true }).click();
    await toastShown(page, "Marked read");
    await row(page, "Eve").getByRole("button", { name: "Pull" }).click();
    await row(page, "Frank").getByRole("button", { name: "Done" }).click();
    await toastShown(page, "Cleared from Inbox");
    assert.deepEqual(await opened(), ["https://wa.me/4915100000001"]);
  } finally {
    await shell.stop();
  }
});

test("a message flagged not mine from an unlisted sender stays theirs, and a link the shell will not open is told", async () => {
  const shell = await startShell();
  try {
    await fillStore(shell, {
      slack: {
        accounts: [{ id: "slack:T1", username: "zed", displayName: "Zed" }],
        conversations: [
          conversation("C-guest", { id: "U-gus", name: "Gus" }, 5, [["me", "who joined?"], ["U-guest", "a guest here"]]),
        ],
      },
    });
    const { page } = await openPage(browser, shell, { asWindow: true });
    await page.getByTestId("conversation-list").waitFor();
    const guest = row(page, "Gus");
    assert.equal(await guest.locator(".chip.turn").textContent(), "your turn");
    assert.deepEqual(await guest.locator(".bubble-row").evaluateAll((rows) => rows.map((r) => r.classList.contains("mine"))), [true, false]);

    // A Slack conversation without a team id links to the Slack app, which the shell does not start.
    await guest.click();
    await toastShown(page, "Opening this conversation needs the Slack app, which Zomet cannot start");
    assert.deepEqual(await page.evaluate(() => window.__opened.slice()), []);
  } finally {
    await shell.stop();
  }
});

test("marking a row done changes that row in place, without a reload, and it is no longer your turn", async () => {
  const shell = await fixtureShell();
  try {
    const { page, calls } = await openPage(browser, shell);
    await page.getByTestId("conversation-list").waitFor();
    const anna = row(page, "Anna Berg");
    assert.equal(await anna.locator(".chip.turn").textContent(), "your turn");
    const toggle = page.getByRole("button", { name: /^Needs reply/ });
    assert.equal(await toggle.textContent(), "Needs reply · 4");

    // Where each of the row's buttons sits, by name; a button that no longer applies keeps its room.
    const places = () =>
      anna.locator(".row-button").evaluateAll((buttons) =>
        buttons.filter((b) => b.style.visibility !== "hidden").map((b) => [b.textContent, Math.round(b.getBoundingClientRect().left)]),
      );
    const before = new Map(await places());
    const box = await anna.getByRole("button", { name: "Done" }).boundingBox();
    const loads = calls.filter((c) => c.cmd === "load_conversations").length;
    await anna.getByRole("button", { name: "Done" }).click();
    // The toast follows the command's answer, where a reload would have been asked for.
    await toastShown(page, "Cleared from Inbox");
    assert.equal(await anna.locator(".chip.status").textContent(), "done");
    assert.equal(await anna.locator(".chip.turn").count(), 0);
    assert.equal(await anna.getByRole("button", { name: "Done" }).count(), 0);
    assert.equal(await anna.getByRole("button", { name: "Restore" }).count(), 1);
    const after = await places();
    assert.deepEqual(after.map(([name]) => name), ["◐ Person", "Pull", "Restore", "Exclude"]);
    for (const [name, left] of after) if (before.has(name)) assert.equal(left, before.get(name), `${name} moved`);
    // The Done button was under the pointer: no other button is there now.
    const under = await page.evaluate(
      ({ x, y }) => document.elementFromPoint(x, y)?.closest("button")?.textContent ?? null,
      { x: box.x + box.width / 2, y: box.y + box.height / 2 },
    );
    assert.equal(under, null);
    assert.equal(await toggle.textContent(), "Needs reply · 3");
    assert.equal(calls.filter((c) => c.cmd === "load_conversations").length, loads);
    assert.deepEqual(await titles(page), ["Carl", "Anna Berg", "Dana", "Bob", "Eve", "Frank"]);

    // The store's own document says the same after a reload.
    await page.reload();
    await page.getByTestId("conversation-list").waitFor();
    assert.equal(await row(page, "Anna Berg").locator(".chip.status").textContent(), "done");
    assert.equal(await row(page, "Anna Berg").locator(".chip.turn").count(), 0);
  } finally {
    await shell.stop();
  }
});

test("the error banner closes, goes once a later call succeeds, and never moves the list", async () => {
  const shell = await fixtureShell();
  try {
    const { page } = await openPage(browser, shell);
    await page.getByTestId("conversation-list").waitFor();
    const banner = page.getByTestId("error-banner");
    const failure = "No connected browser fulfills slack — open it and connect first.";
    const top = () => row(page, "Dana").evaluate((e) => e.getBoundingClientRect().top);
    const before = await top();

    // No browser fetches Slack here: Pull fails and says why, over the list.
    await row(page, "Anna Berg").getByRole("button", { name: "Pull" }).click();
    await banner.getByText(failure).waitFor();
    assert.equal(await top(), before);
    await banner.getByRole("button", { name: "Dismiss" }).click();
    await banner.waitFor({ state: "detached" });

    await row(page, "Anna Berg").getByRole("button", { name: "Pull" }).click();
    await banner.getByText(failure).waitFor();
    await row(page, "Bob").getByRole("button", { name: "Read", exact: true }).click();
    await toastShown(page, "Marked read");
    assert.equal(await banner.count(), 0);
  } finally {
    await shell.stop();
  }
});

test("a row with a link is a stop for the keyboard: Enter or Space opens it, keys on its buttons do not", async () => {
  const shell = await fixtureShell();
  try {
    const { page } = await openPage(browser, shell, { asWindow: true });
    await page.getByTestId("conversation-list").waitFor();
    const opened = () => page.evaluate(() => window.__opened.slice());
    const eve = row(page, "Eve");

    // From the button before it, Tab reaches the row itself.
    await row(page, "Bob").getByRole("button", { name: "Exclude" }).focus();
    await page.keyboard.press("Tab");
    assert.equal(await eve.evaluate((e) => e === document.activeElement), true);
    assert.equal(await eve.getAttribute("role"), "button");
    await page.keyboard.press("Enter");
    await page.keyboard.press(" ");
    assert.deepEqual(await opened(), ["https://wa.me/4915100000001", "https://wa.me/4915100000001"]);

    await eve.getByRole("button", { name: "Read", exact: true }).focus();
    await page.keyboard.press("Enter");
    await toastShown(page, "Marked read");
    assert.deepEqual((await opened()).length, 2);

    // Gmail conversations have no link: the row is no stop of its own.
    assert.equal(await row(page, "Frank").evaluate((e) => e.tabIndex), -1);
    assert.equal(await row(page, "Frank").getAttribute("role"), null);
  } finally {
    await shell.stop();
  }
});
