// Browser tests of the interface shell: headless Chromium (the system's, no browser download)
// against the HTTP test shell, which serves the embedded assets and runs the real dispatcher on
// a temporary Zomet folder. ZOMET_TEST_SHELL names the test shell's executable.
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { chromium } from "playwright-core";

const SHELL = process.env.ZOMET_TEST_SHELL;
const CHROMIUM = process.env.ZOMET_CHROMIUM ?? "/usr/bin/chromium";

let browser;
before(async () => {
  assert.ok(SHELL, "ZOMET_TEST_SHELL must name the test shell");
  browser = await chromium.launch({ executablePath: CHROMIUM, args: ["--no-sandbox"] });
});
after(async () => {
  await browser?.close();
});

// Starts the test shell on a fresh Zomet folder; resolves once it prints its address and token.
async function startShell() {
  const home = mkdtempSync(join(tmpdir(), "zomet-ui-"));
  const child = spawn(SHELL, [], { env: { ...process.env, ZOMET_HOME: home, HOME: home } });
  const listening = await new Promise((resolve, reject) => {
    let out = "";
    const timer = setTimeout(() => reject(new Error(`test shell said: ${out}`)), 20000);
    child.stdout.on("data", (chunk) => {
      out += chunk;
      const m = out.match(/listening (http:\/\/127\.0\.0\.1:\d+) token (\S+)/);
      if (m) {
        clearTimeout(timer);
        resolve({ url: m[1], token: m[2] });
      }
    });
    child.on("exit", (code) => reject(new Error(`test shell ended (${code}): ${out}`)));
  });
  return {
    ...listening,
    home,
    invoke: async (cmd, args = {}) => {
      const r = await fetch(`${listening.url}/invoke`, {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-Zomet-Token": listening.token },
        body: JSON.stringify({ cmd, args }),
      });
      return r.json();
    },
    stop: () => {
      child.kill();
      rmSync(home, { recursive: true, force: true });
    },
  };
}

// Opens the page and records the commands it calls, in order.
async function openPage(shell) {
  const page = await browser.newPage();
  const calls = [];
  page.on("request", (request) => {
    if (request.url().endsWith("/invoke")) calls.push(JSON.parse(request.postData()));
  });
  await page.goto(`${shell.url}/index.html#token=${shell.token}`);
  return { page, calls };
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
    await page.waitForFunction(() => document.querySelector(".loading") === null);
    assert.deepEqual(
      calls.slice(0, 7).map((c) => (c.cmd === "get_setting" ? `get_setting:${c.args.key}` : c.cmd)),
      [
        "get_setting:triage_context",
        "get_setting:draft_tone",
        "get_setting:draft_signature",
        "list_connections",
        "get_setting:email_enabled",
        "get_setting:imessage_enabled",
        "load_conversations",
      ],
    );
    await page.getByRole("button", { name: "View connections →" }).click();
    assert.equal(await page.getByRole("tab", { name: "Connections" }).getAttribute("aria-selected"), "true");
    await page.getByRole("button", { name: "Back to inbox →" }).click();
    assert.equal(await page.getByRole("tab", { name: "Inbox" }).getAttribute("aria-selected"), "true");
  } finally {
    shell.stop();
  }
});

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
    shell.stop();
  }
});

test("a command's error text shows verbatim in the banner", async () => {
  const shell = await startShell();
  try {
    const { page } = await openPage(shell);
    await page.waitForFunction(() => document.querySelector(".loading") === null);
    // A plain file where the data folder should be: the reload cannot open the store.
    rmSync(join(shell.home, "data"), { recursive: true, force: true });
    writeFileSync(join(shell.home, "data"), "not a folder");
    const answer = await shell.invoke("load_conversations");
    assert.equal(answer.ok, false);
    await page.getByTitle("Refresh all sources").click();
    await page.getByTestId("error-banner").waitFor();
    assert.equal(await page.getByTestId("error-banner").textContent(), answer.error);
  } finally {
    shell.stop();
  }
});
