// Browser tests of the interface shell against the HTTP test shell, which serves the embedded
// assets and runs the real dispatcher on a temporary Zomet folder.
import { rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, openPage as open, startShell } from "./support.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const openPage = (shell) => open(browser, shell);

// The shell's background work opens the store, which makes the data folder again, at any moment:
// between the removal and the write, or while the removal walks the folder. Once a plain file
// stands there, nothing makes a folder of it, so the swap is tried until the file is in place.
function putAFileInPlaceOfTheFolder(folder) {
  for (let attempt = 1; ; attempt++) {
    try {
      rmSync(folder, { recursive: true, force: true });
      writeFileSync(folder, "not a folder", { flag: "wx" });
      return;
    } catch (error) {
      if (attempt === 1000) throw error;
    }
  }
}

test("the page loads and makes its start-up calls in order", async () => {
  const shell = await startShell();
  try {
    const { page, calls } = await openPage(shell);
    await page.getByRole("tab", { name: "Inbox" }).waitFor();
    assert.equal(await page.title(), "Zomet");
    assert.deepEqual(
      await page.getByRole("tab").allTextContents(),
      ["Inbox", "Stream", "People", "Connections", "Settings"],
    );
    await page.waitForFunction(() => document.querySelector("[data-testid=status]")?.textContent === "updated just now");
    const named = calls
      // The user's own name is read beside these; the order of the start-up calls is about these.
      .filter((c) => c.args?.key !== "self_display_name")
      .map((c) => (c.cmd === "get_setting" ? `get_setting:${c.args.key}` : c.cmd));
    // The newest conversations are asked for first; the whole document once they are drawn.
    assert.ok(named.indexOf("load_conversations") > 6, named.join(", "));
    assert.deepEqual(
      named.filter((cmd) => cmd !== "load_conversations").slice(0, 7),
      [
        "load_newest_conversations",
        "get_setting:triage_context",
        "get_setting:draft_tone",
        "get_setting:draft_signature",
        "list_connections",
        "get_setting:email_enabled",
        "get_setting:imessage_enabled",
      ],
    );
    await page.getByRole("button", { name: "View connections →" }).click();
    assert.equal(await page.getByRole("tab", { name: "Connections" }).getAttribute("aria-selected"), "true");
    await page.getByRole("button", { name: "Back to inbox →" }).click();
    assert.equal(await page.getByRole("tab", { name: "Inbox" }).getAttribute("aria-selected"), "true");
  } finally {
    await shell.stop();
  }
});

// The link of the launch that started the application is acted on before the page has loaded;
// the event that opens Connections waits for the page to listen, through either way to it.
for (const asWindow of [false, true]) {
  test(`a first launch's link opens Connections (events ${asWindow ? "through the window" : "over HTTP"})`, async () => {
    const shell = await startShell({}, { args: ["zomet://connect/pelu"] });
    try {
      const { page } = await open(browser, shell, { asWindow });
      await page.getByRole("tab", { name: "Connections", selected: true }).waitFor();
      const connections = await shell.value("list_connections");
      assert.deepEqual(connections.map((c) => c.platform), ["pelu"]);
    } finally {
      await shell.stop();
    }
  });
}

test("the header's status text follows the page clock", async () => {
  const shell = await startShell();
  try {
    const page = await browser.newPage();
    await page.clock.install();
    await page.goto(`${shell.url}/index.html#token=${shell.token}`);
    const status = page.getByTestId("status");
    await page.waitForFunction(() => document.querySelector("[data-testid=status]")?.textContent === "updated just now");
    await page.clock.runFor(61_000);
    assert.equal(await status.textContent(), "updated 1m ago");
  } finally {
    await shell.stop();
  }
});

test("a command's error text shows verbatim in the banner", async () => {
  const shell = await startShell();
  try {
    const { page } = await openPage(shell);
    await page.waitForFunction(() => document.querySelector(".loading") === null);
    // A plain file where the data folder should be: the reload cannot open the store.
    putAFileInPlaceOfTheFolder(join(shell.home, "data"));
    const answer = await shell.invoke("load_conversations");
    assert.equal(answer.ok, false);
    await page.getByTitle("Refresh all sources").click();
    await page.getByTestId("error-banner").waitFor();
    assert.equal(await page.getByTestId("error-banner").locator(".banner-text").textContent(), answer.error);
  } finally {
    await shell.stop();
  }
});
