// Browser tests of the interface on the large store (10,000 conversations, about 43,000 people,
// groups of up to 250): the stored inbox shows before the Messages sync is even asked for, and
// the People view's counts show. How fast they show is measured by the benchmarks; the limits here
// only keep a broken start-up from waiting for ever on a loaded machine.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { largeStore, launchBrowser, openPage, startShell, until } from "./support.mjs";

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
    const firstLoad = events.indexOf("answer load_conversations");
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
