// Browser tests of the People tab and the person view over a fixture store that the real native
// messaging host filled: counts and search, the merge suggestions, the show-all toggle, merging
// from the person view, the thread's layouts, Pull routed by platform, and the Identity banner
// naming people from an address book until nothing is left to name.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { fillStore, keepScreenshot, launchBrowser, minutesAgo, openPage, startShell, toastShown } from "./support.mjs";
import { writeAddressBook } from "./system-dbs.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

function conversation(id, person, minutes, texts) {
  return {
    conversationId: id,
    participants: [{ id: person.id, name: person.name }],
    lastActivityAt: minutesAgo(minutes),
    unreadCount: 0,
    messages: texts.map((text, i) => ({
      id: `${id}-m${i}`,
      senderId: i % 2 === 0 ? person.id : "me",
      senderName: i % 2 === 0 ? person.name : "Zed",
      text,
      timestamp: minutesAgo(minutes + texts.length - 1 - i),
      isFromMe: i % 2 === 1,
    })),
  };
}

const FIXTURE = {
  slack: {
    accounts: [{ id: "slack:T1", username: "zed", displayName: "Zed" }],
    conversations: [
      conversation("C-anna", { id: "U-anna", name: "Anna Berg" }, 30, ["Lunch tomorrow?", "Sure"]),
      conversation("C-bob", { id: "U-bob", name: "Bob" }, 60, ["ping"]),
    ],
  },
  whatsapp: {
    accounts: [{ id: "whatsapp:local", username: "zed", displayName: "Zed" }],
    conversations: [conversation("4915100000001@s.whatsapp.net", { id: "4915100000001@s.whatsapp.net", name: "Anna Berg" }, 10, ["call me"])],
  },
};

async function peopleShell() {
  const shell = await startShell();
  await fillStore(shell, FIXTURE);
  await shell.value("suggest_person_merges");
  return shell;
}

async function openPeople(shell) {
  const opened = await openPage(browser, shell);
  await opened.page.getByRole("tab", { name: "People" }).click();
  await opened.page.getByTestId("person-card").first().waitFor();
  return opened;
}

test("counts, search hiding the merge box, and the cards", async () => {
  const shell = await peopleShell();
  try {
    const { page, calls } = await openPeople(shell);
    assert.deepEqual(calls.find((c) => c.cmd === "db_list_people").args, { limit: 1000, filter: "primary" });
    const listed = await shell.value("db_list_people", { limit: 1000, filter: "primary" });
    const counts = page.getByTestId("people-counts");
    assert.equal(await counts.textContent(), `${listed.people.length} shown · ${listed.namedTotal} named · ${listed.total} total`);
    const suggestions = (await shell.value("list_merge_suggestions")).suggestions.filter((s) => s.a && s.b);
    if (suggestions.length > 0) {
      await page.getByTestId("merge-box").waitFor();
      assert.match(await page.getByTestId("suggestion").first().textContent(), /Anna Berg · (slack|whatsapp) ⇉ Anna Berg · (slack|whatsapp)/);
    }
    const searched = page.waitForResponse((r) => r.request().postDataJSON()?.args?.search === "ANNA");
    await page.getByPlaceholder("Search…").fill("ANNA");
    assert.equal(await page.getByTestId("merge-box").count(), 0);
    assert.equal(await page.getByTestId("show-all").count(), 0);
    await searched;
    await page.getByText(/^2 shown · /).waitFor();
    assert.equal(await page.getByTestId("person-card").count(), 2);
    assert.deepEqual(calls.findLast((c) => c.cmd === "db_list_people").args, { limit: 1000, filter: "all", search: "ANNA" });
    await page.getByPlaceholder("Search…").fill("Annabel");
    await page.getByTestId("no-match").getByText("No one’s name contains “Annabel”.").waitFor();
    assert.equal(await page.getByTestId("person-card").count(), 0);
    await page.getByPlaceholder("Search…").fill("");
    if (suggestions.length > 0) await page.getByTestId("merge-box").waitFor();
    const bob = page.getByTestId("person-card").filter({ hasText: "Bob" });
    await bob.waitFor(); // the list without a search, read again
    // One preview line: the conversation's text, or else its name.
    assert.equal(await bob.locator(".person-preview").count(), 1);
    assert.match(await bob.locator(".person-preview-text").textContent(), /^(ping|Bob)$/);
    assert.doesNotMatch(await bob.textContent(), /chats/);
    await keepScreenshot(page, "people");

    // The Identity banner: with no address book, enabling leaves Contacts unreachable; where no
    // grant exists, no restart is offered to pick one up.
    const banner = page.getByTestId("identity-banner");
    await banner.filter({ hasText: "Name everyone from your Contacts" }).waitFor();
    await banner.getByRole("button", { name: "Enable Contacts" }).click();
    assert.ok(calls.some((c) => c.cmd === "enable_contacts"));
    await banner.getByTestId("fda-place").filter({ hasText: "Contacts" }).waitFor();
    assert.equal(await banner.getByRole("button", { name: "↻ Quit & reopen Zomet" }).count(), 0);
  } finally {
    await shell.stop();
  }
});

test("merging from the person view never offers the open person, and says so in a toast", async () => {
  const shell = await peopleShell();
  try {
    const { page, calls } = await openPeople(shell);
    await page.getByTestId("person-card").filter({ hasText: "Bob" }).click();
    await page.getByTestId("person").waitFor();
    // One conversation: no layout switch; its messages in time order.
    assert.equal(await page.getByRole("button", { name: "Combined" }).count(), 0);
    await page.getByTestId("thread-card").first().waitFor();
    await page.getByRole("button", { name: "⇉ Merge" }).click();
    await page.getByTestId("merge-candidate").first().waitFor();
    const names = await page.getByTestId("merge-candidate").allTextContents();
    assert.ok(names.every((n) => !n.startsWith("Bob")), names.join());
    assert.deepEqual(calls.findLast((c) => c.cmd === "db_list_people").args, { limit: 9, filter: "all" });
    await page.getByPlaceholder("search people…").fill("nobody-like-this");
    await page.getByText("no match").waitFor();
    // Escape closes the picker, and the focus goes back to the button that opened it.
    await page.keyboard.press("Escape");
    await page.getByTestId("merge-panel").waitFor({ state: "detached" });
    assert.equal(await page.getByRole("button", { name: "⇉ Merge" }).evaluate((b) => b === document.activeElement), true);
    await page.getByRole("button", { name: "← People" }).click();

    // Merge one Anna into the other: the view closes with the toast.
    await page.getByTestId("person-card").filter({ hasText: "Anna Berg" }).first().click();
    await page.getByRole("button", { name: "⇉ Merge" }).click();
    await page.getByPlaceholder("search people…").fill("anna");
    await page.getByTestId("merge-candidate").click();
    await toastShown(page, "People merged");
    await page.getByTestId("people").waitFor();
    const merge = calls.find((c) => c.cmd === "merge_people");
    assert.notEqual(merge.args.fromId, merge.args.intoId);

    // The merged person has two conversations: the switch, and Pull routed by platform.
    await page.getByTestId("person-card").filter({ hasText: "Anna Berg" }).click();
    await page.getByTestId("thread-card").nth(1).waitFor();
    await page.getByRole("button", { name: "Combined" }).click();
    assert.deepEqual(await page.locator(".msg-bubble").allTextContents(), ["Lunch tomorrow?", "Sure", "call me"]);
    await page.getByRole("button", { name: "Stacked" }).click();
    await keepScreenshot(page, "person");
    const pulled = Date.now();
    await page.getByRole("button", { name: "↻ Pull" }).click();
    await page.getByRole("button", { name: "Pulling…" }).waitFor();
    const wa = calls.find((c) => c.cmd === "whatsapp_fetch_history");
    const other = calls.find((c) => c.cmd === "request_conversation_fetch");
    assert.deepEqual(wa.args, { conversationId: "4915100000001@s.whatsapp.net", count: 20 });
    assert.deepEqual(other.args, { platform: "slack", conversationId: "C-anna" });
    // A failing fetch keeps its text until the 3-s mark, then the line clears.
    const failures = await Promise.all([
      shell.invoke("whatsapp_fetch_history", wa.args),
      shell.invoke("request_conversation_fetch", other.args),
    ]);
    const failed = failures.filter((f) => !f.ok).map((f) => f.error);
    if (failed.length > 0) {
      const line = page.getByTestId("person-status");
      await line.waitFor();
      await page.waitForFunction(() => document.querySelector("[data-testid=person-status]")?.textContent !== "Pulling older messages…");
      assert.ok(failed.includes(await line.textContent()), await line.textContent());
      await line.waitFor({ state: "detached" });
      assert.ok(Date.now() - pulled >= 2900);
    }
    await page.getByRole("button", { name: "↻ Pull" }).waitFor();
    assert.deepEqual(calls.findLast((c) => c.cmd === "db_person_messages").args.limit, 50);
  } finally {
    await shell.stop();
  }
});

test("the Identity banner offers naming only while a handle is left to name", async () => {
  const shell = await startShell();
  try {
    writeAddressBook(shell, [
      { id: 1, first: "Ann", last: "Smith", emails: ["ann@example.com"] },
      { id: 2, first: "Bob", last: "Jones", emails: ["bob@example.com"] },
    ]);
    const inbox = (conversations) => ({
      email: { accounts: [{ id: "zed@example.org", username: "zed@example.org", displayName: "Zed" }], conversations },
    });
    await fillStore(shell, inbox([
      conversation("t-ann", { id: "ann@example.com", name: "ann@example.com" }, 10, ["hi"]),
      conversation("t-bob", { id: "bob@example.com", name: "bob@example.com" }, 20, ["hey"]),
    ]));
    await shell.value("enable_contacts");
    const { matchedHandles } = await shell.value("preview_contact_seed");
    assert.ok(matchedHandles >= 2, `${matchedHandles} handles match`);

    const { page, calls } = await openPeople(shell);
    const banner = page.getByTestId("identity-banner");
    const nameThem = banner.getByRole("button", { name: /^Name them/ });
    assert.equal(await nameThem.textContent(), `Name them (${matchedHandles})`);
    await keepScreenshot(page, "identity-banner-matches");
    await nameThem.click();
    await toastShown(page, new RegExp(`^Named ${matchedHandles} handles from Contacts · `));
    // The preview read after naming finds nothing left: the banner settles, now and after a reload.
    await banner.getByText(/^Synced with Contacts · 2 contacts/).waitFor();
    assert.equal(await nameThem.count(), 0);
    await page.reload();
    await page.getByRole("tab", { name: "People" }).click();
    await banner.getByText(/^Synced with Contacts · 2 contacts/).waitFor();
    assert.equal(await nameThem.count(), 0);
    await keepScreenshot(page, "identity-banner-settled");

    // A new contact and a handle of theirs bring the offer back for that one handle.
    writeAddressBook(shell, [{ id: 3, first: "Carol", last: "White", emails: ["carol@example.com"] }]);
    await fillStore(shell, inbox([conversation("t-carol", { id: "carol@example.com", name: "carol@example.com" }, 5, ["hello"])]));
    await banner.getByRole("button", { name: "re-scan" }).click();
    await nameThem.waitFor();
    assert.equal(await nameThem.textContent(), "Name them (1)");
    assert.match(await banner.locator(".card-head").textContent(), new RegExp(`^✦ ${matchedHandles + 1} handles match your Contacts → 3 named people`));
    await keepScreenshot(page, "identity-banner-one-new");
    await nameThem.click();
    await toastShown(page, /^Named \d+ handles? from Contacts · /);
    await banner.getByText(/^Synced with Contacts/).waitFor();
    assert.equal(calls.filter((c) => c.cmd === "apply_contact_seed").length, 2);
  } finally {
    await shell.stop();
  }
});

test("the list shows that it is loading until its first answer, and a failed load shows its error", async () => {
  const shell = await peopleShell();
  try {
    const { page } = await openPage(browser, shell);
    let release;
    const held = new Promise((resolve) => (release = resolve));
    let failNext = false;
    let askedNow;
    const asked = new Promise((resolve) => (askedNow = resolve));
    await page.route("**/invoke", async (route) => {
      if (route.request().postDataJSON().cmd !== "db_list_people") return route.fallback();
      if (failNext) return route.fulfill({ json: { ok: false, error: "Query error: database is locked" } });
      askedNow();
      await held;
      await route.fallback();
    });
    await page.getByRole("tab", { name: "People" }).click();
    await asked;
    await page.getByText("Loading people…").waitFor();
    assert.equal(await page.getByTestId("people-counts").count(), 0);
    release();
    const listed = await shell.value("db_list_people", { limit: 1000, filter: "primary" });
    await page.getByText(`${listed.people.length} shown · ${listed.namedTotal} named · ${listed.total} total`).waitFor();
    assert.equal(await page.getByText("Loading people…").count(), 0);

    failNext = true;
    await page.getByRole("tab", { name: "Inbox" }).click();
    await page.getByRole("tab", { name: "People" }).click();
    assert.equal(await page.getByTestId("people-error").textContent(), "Query error: database is locked");
    assert.equal(await page.getByTestId("people-counts").count(), 0);
    assert.equal(await page.getByText("Loading people…").count(), 0);
  } finally {
    await shell.stop();
  }
});
