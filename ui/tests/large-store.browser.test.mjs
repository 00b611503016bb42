// Browser tests of the interface on the large store (10,000 conversations, about 43,000 people,
// groups of up to 250): the stored inbox shows before the Messages sync is even asked for, the
// People view's counts show, its search finds people far down the list, its show-all line counts
// what it shows, and its cards are drawn and read in pages. How fast they show is measured by the
// benchmarks; the limits here only keep a broken start-up from waiting for ever on a loaded
// machine.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { largeStore, launchBrowser, openPage, startShell, until } from "./support.mjs";
import { storeValue } from "./system-dbs.mjs";

const SHOW_MS = 30000;

let browser;
let store;
before(async () => {
  browser = await launchBrowser();
  store = largeStore();
});
after(async () => {
  await browser?.close();
});

test("On the large store the first Inbox row shows from the stored inbox, before the Messages sync is asked for", async () => {
  const shell = await startShell({}, { store });
  try {
    await shell.value("set_setting", { key: "imessage_enabled", value: "true" });
    const page = await browser.newPage();
    const events = [];
    page.on("request", (request) => {
      if (request.url().endsWith("/invoke")) events.push(`ask ${JSON.parse(request.postData()).cmd}`);
    });
    page.on("response", (response) => {
      if (response.url().endsWith("/invoke")) events.push(`answer ${JSON.parse(response.request().postData()).cmd}`);
    });
    await page.goto(`${shell.url}/index.html#token=${shell.token}`);
    await page.getByTestId("conversation-row").first().waitFor({ timeout: SHOW_MS });
    const firstLoad = events.findIndex((e) => e === "answer load_newest_conversations" || e === "answer load_conversations");
    assert.ok(firstLoad >= 0, events.join(", "));
    const sync = events.indexOf("ask sync_imessage");
    assert.ok(sync === -1 || sync > firstLoad, events.join(", "));
    // The sync still runs once the stored inbox is shown, and a second load follows its answer.
    await until(
      () => events.includes("answer sync_imessage") && events.lastIndexOf("answer load_conversations") > events.indexOf("answer sync_imessage"),
      "a load after the Messages sync's answer",
    );
    await page.close();
  } finally {
    await shell.stop();
  }
});

test("On the large store People's counts show", async () => {
  const shell = await startShell({}, { store });
  try {
    const listed = await shell.value("db_list_people", { limit: 1, filter: "all" });
    const { page } = await openPage(browser, shell);
    await page.getByTestId("conversation-row").first().waitFor({ timeout: SHOW_MS });
    await page.getByRole("tab", { name: "People" }).click();
    const counts = page.getByTestId("people-counts");
    const expected = new RegExp(` named · ${listed.total} total$`);
    await page.waitForFunction(
      (total) => document.querySelector("[data-testid=people-counts]")?.textContent?.endsWith(` · ${total} total`),
      listed.total,
      { timeout: SHOW_MS },
    );
    assert.match(await counts.textContent(), expected);
    assert.ok(listed.total > 40000, `${listed.total} people`);
    await page.close();
  } finally {
    await shell.stop();
  }
});

async function openPeople(shell) {
  const opened = await openPage(browser, shell);
  await opened.page.getByRole("tab", { name: "People" }).click();
  await opened.page.getByTestId("people-counts").waitFor({ timeout: SHOW_MS });
  return opened;
}
const cards = (page) => page.getByTestId("person-card");

test("On the large store a search finds the people ranked past the first thousand, and says when nobody matches", async () => {
  const shell = await startShell({}, { store });
  try {
    const named = (p) => /dmitri young/i.test(p.displayName ?? "");
    const head = await shell.value("db_list_people", { limit: 1000, filter: "primary" });
    assert.equal(head.people.filter(named).length, 0, "a Dmitri Young is among the first thousand");
    const stored = Number(storeValue(shell, "SELECT COUNT(*) FROM people WHERE lower(display_name) LIKE '%dmitri young%'"));
    assert.ok(stored > 0, "the store has no Dmitri Young");

    const { page } = await openPeople(shell);
    await page.getByPlaceholder("Search…").fill("Dmitri Young");
    await page.getByText(new RegExp(`^${stored} shown · `)).waitFor({ timeout: SHOW_MS });
    const names = await cards(page).locator(".row-title").allTextContents();
    assert.equal(names.length, stored);
    assert.ok(names.every((n) => /^dmitri young$/i.test(n)), names.join(", "));

    await page.getByPlaceholder("Search…").fill("Dmitri Youngblood");
    await page.getByText("No one’s name contains “Dmitri Youngblood”.").waitFor({ timeout: SHOW_MS });
    assert.equal(await cards(page).count(), 0);
    assert.match(await page.getByTestId("people-counts").textContent(), /^0 shown · /);
  } finally {
    await shell.stop();
  }
});

test("On the large store People draws a hundred cards at a time, and show all counts and reads on to everyone", async () => {
  const shell = await startShell({}, { store });
  try {
    const primary = await shell.value("db_list_people", { limit: 1, filter: "primary" });
    assert.ok(primary.total > primary.matched, `${primary.total} people, ${primary.matched} with a live conversation`);
    const { page, calls } = await openPeople(shell);
    await cards(page).first().waitFor();
    assert.equal(await cards(page).count(), 100);
    const toggle = page.getByTestId("show-all");
    assert.equal(
      await toggle.textContent(),
      `▸ show all ${primary.total} (incl. ${primary.total - primary.matched} with no live conversation / excluded)`,
    );

    await toggle.click();
    await page.getByText(new RegExp(`^${primary.total} shown · `)).waitFor({ timeout: SHOW_MS });
    await toggle.filter({ hasText: "▾ show only people with a live conversation" }).waitFor();
    // Scrolling on draws the next hundred each time, and past the thousand first read, the next
    // thousand are read from the store.
    for (let drawn = await cards(page).count(); drawn <= 1000; ) {
      await cards(page).last().scrollIntoViewIfNeeded();
      await page.waitForFunction((n) => document.querySelectorAll("[data-testid=person-card]").length > n, drawn, { timeout: SHOW_MS });
      drawn = await cards(page).count();
    }
    assert.deepEqual(calls.findLast((c) => c.cmd === "db_list_people").args, { limit: 1000, filter: "all", offset: 1000 });
  } finally {
    await shell.stop();
  }
});

test("On the large store the Inbox says it shows the newest 1,000 of all the store holds, and what its counts count", async () => {
  const shell = await startShell({}, { store });
  try {
    const stored = Number(storeValue(shell, "SELECT COUNT(*) FROM conversations"));
    assert.ok(stored > 1000, `${stored} conversations`);
    const { page } = await openPage(browser, shell);
    await page.getByTestId("conversation-row").first().waitFor({ timeout: SHOW_MS });
    // The first screen's part says it shows its own few; the note settles once the whole
    // document has replaced it.
    const note = page.getByTestId("shown-note");
    const settled = `Showing the newest 1,000 of ${stored.toLocaleString("en-US")} conversations — “Needs reply” and “Excluded” count only these.`;
    await page.waitForFunction(
      (text) => document.querySelector("[data-testid=shown-note]")?.textContent === text,
      settled,
      { timeout: SHOW_MS },
    );
    assert.equal(await note.textContent(), settled);
  } finally {
    await shell.stop();
  }
});

test("On the large store the merge picker finds people ranked past the first 2,000, through the store's search", async () => {
  const shell = await startShell({}, { store });
  try {
    const named = (p) => /^dmitri young$/i.test(p.displayName ?? "");
    const head = await shell.value("db_list_people", { limit: 2000, filter: "all" });
    assert.equal(head.people.filter(named).length, 0, "a Dmitri Young is among the first 2,000");
    const { page, calls } = await openPeople(shell);
    await cards(page).first().click();
    await page.getByTestId("person").waitFor();
    await page.getByRole("button", { name: "⇉ Merge" }).click();
    await page.getByPlaceholder("search people…").fill("Dmitri Young");
    const found = page.getByTestId("merge-candidate").filter({ hasText: /^Dmitri Young/i });
    await found.first().waitFor({ timeout: SHOW_MS });
    assert.deepEqual(calls.findLast((c) => c.cmd === "db_list_people").args, { limit: 9, filter: "all", search: "Dmitri Young" });
  } finally {
    await shell.stop();
  }
});

const rowKeys = (page) =>
  page.getByTestId("conversation-row").evaluateAll((rows) => rows.map((row) => row.dataset.conversationKey));

test("On the large store the page's first call brings the newest conversations, shown before the whole document loads, which then shows what a plain load does", async () => {
  const shell = await startShell({}, { store });
  try {
    // A plain load: with its first call refused, the page shows the whole document alone.
    const plain = await browser.newPage();
    await plain.route("**/invoke", (route) =>
      route.request().postDataJSON().cmd === "load_newest_conversations" ? route.abort() : route.continue(),
    );
    await plain.goto(`${shell.url}/index.html#token=${shell.token}`);
    await plain.getByTestId("conversation-row").first().waitFor({ timeout: SHOW_MS });
    const whole = await rowKeys(plain);
    await plain.close();

    // The whole document's load is held back until the first screen has shown.
    const page = await browser.newPage();
    const asked = [];
    const answerBytes = {};
    let release;
    const held = new Promise((resolve) => (release = resolve));
    await page.route("**/invoke", async (route) => {
      const { cmd } = route.request().postDataJSON();
      asked.push(cmd);
      if (cmd === "load_conversations") await held;
      await route.continue();
    });
    page.on("response", async (response) => {
      const cmd = response.request().postDataJSON()?.cmd;
      if (cmd === "load_newest_conversations" || cmd === "load_conversations")
        answerBytes[cmd] ??= (await response.body()).length;
    });
    await page.goto(`${shell.url}/index.html#token=${shell.token}`);
    await page.getByTestId("conversation-row").first().waitFor({ timeout: SHOW_MS });
    assert.equal(asked[0], "load_newest_conversations", asked.join(", "));
    const first = await rowKeys(page);
    assert.ok(first.length > 0 && first.length <= 50, `${first.length} rows on the first screen`);
    assert.deepEqual(first, whole.slice(0, first.length));
    assert.ok(whole.length > first.length, `${whole.length} rows in the whole list`);

    const wholeAnswer = page.waitForResponse((response) => response.request().postDataJSON()?.cmd === "load_conversations");
    release();
    await wholeAnswer;
    await page.waitForFunction(
      (count) => document.querySelectorAll("[data-testid=conversation-row]").length === count,
      whole.length,
      { timeout: SHOW_MS },
    );
    assert.deepEqual(await rowKeys(page), whole);
    await until(() => answerBytes.load_conversations !== undefined, "the whole document's size");
    assert.ok(
      answerBytes.load_newest_conversations * 10 <= answerBytes.load_conversations,
      `first screen ${answerBytes.load_newest_conversations} bytes, whole ${answerBytes.load_conversations}`,
    );
    await page.close();
  } finally {
    await shell.stop();
  }
});

test("On the large store a conversation excluded on the first screen stays excluded when the whole document, built before, comes", async () => {
  const shell = await startShell({}, { store });
  try {
    // The whole document is built as the page asks, and handed to it only after the exclusion.
    const page = await browser.newPage();
    let release;
    const held = new Promise((resolve) => (release = resolve));
    let built = false;
    await page.route("**/invoke", async (route) => {
      if (route.request().postDataJSON().cmd !== "load_conversations") return route.continue();
      const response = await route.fetch();
      built = true;
      await held;
      await route.fulfill({ response });
    });
    await page.goto(`${shell.url}/index.html#token=${shell.token}`);
    await page.getByTestId("conversation-row").first().waitFor({ timeout: SHOW_MS });
    await until(() => built, "the whole document built");
    const first = page.getByTestId("conversation-row").first();
    const key = await first.getAttribute("data-conversation-key");
    await first.getByRole("button", { name: "Exclude" }).click();
    await page.locator(`[data-testid=excluded-row][data-conversation-key="${key}"]`).waitFor();
    const shownFirst = (await rowKeys(page)).length;

    release();
    await page.waitForFunction((n) => document.querySelectorAll("[data-testid=conversation-row]").length > n, shownFirst, {
      timeout: SHOW_MS,
    });
    await page.waitForFunction(
      (k) =>
        document.querySelector(`[data-testid=conversation-row][data-conversation-key="${k}"]`) === null &&
        document.querySelector(`[data-testid=excluded-row][data-conversation-key="${k}"]`) !== null,
      key,
      { timeout: SHOW_MS },
    );
    const stored = storeValue(
      shell,
      `SELECT status FROM conversation_status WHERE platform || '-' || conversation_id = '${key.replaceAll("'", "''")}'`,
    );
    assert.equal(stored, "excluded");
    await page.close();
  } finally {
    await shell.stop();
  }
});
