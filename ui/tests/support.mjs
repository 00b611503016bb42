// What the interface's browser tests share: headless Chromium (the system's, no browser
// download), the HTTP test shell on a fresh Zomet folder, a fixture store filled through the
// real native messaging host, and pages that record the commands they call.
// ZOMET_TEST_SHELL names the test shell's executable and ZOMET_EXE the application's.
import { execFileSync, spawn } from "node:child_process";
import { copyFileSync, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { request as httpRequest } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import assert from "node:assert/strict";
import { after } from "node:test";
import { chromium } from "playwright-core";

const SHELL = process.env.ZOMET_TEST_SHELL;
const EXE = process.env.ZOMET_EXE;
const CHROMIUM = process.env.ZOMET_CHROMIUM ?? "/usr/bin/chromium";

export async function launchBrowser() {
  assert.ok(SHELL, "ZOMET_TEST_SHELL must name the test shell");
  return chromium.launch({ executablePath: CHROMIUM, args: ["--no-sandbox"] });
}

// The large store of tests/fixtures (10,000 conversations, about 43,000 people), built once for
// the whole run by ZOMET_LARGE_STORE, which prints where it keeps it.
let largeStorePath;
export function largeStore() {
  assert.ok(process.env.ZOMET_LARGE_STORE, "ZOMET_LARGE_STORE must name the large-store builder");
  largeStorePath ??= execFileSync(process.env.ZOMET_LARGE_STORE, { encoding: "utf8" }).trim();
  return largeStorePath;
}

// Shells still running when a file's tests are done (a test whose set-up failed before its own
// stop) are ended then, so the file ends and reports that failure.
const running = new Set();
after(async () => {
  for (const shell of running) await shell.stop();
});

// Starts the test shell on a fresh Zomet folder (HOME is a folder of its own inside it);
// resolves once it prints its address and token. `extraEnv` adds to the shell's environment;
// `store` names a store file copied in as the folder's store before the shell starts; `args` are
// the launch's arguments (a link, say).
export async function startShell(extraEnv = {}, { store, args = [] } = {}) {
  const zometHome = mkdtempSync(join(tmpdir(), "zomet-ui-"));
  const home = join(zometHome, "user");
  mkdirSync(home);
  if (store) {
    mkdirSync(join(zometHome, "data"));
    copyFileSync(store, join(zometHome, "data", "zomet.db"));
  }
  // Without XDG_CONFIG_HOME the browsers' folders the shell registers with are inside HOME, not
  // those of whoever runs the tests.
  const { XDG_CONFIG_HOME: _, ...inherited } = process.env;
  const env = { ...inherited, ZOMET_HOME: zometHome, HOME: home, ...extraEnv };
  // Starts the shell's process; resolves with its address and token once it prints them.
  const launch = async () => {
    const child = spawn(SHELL, args, { env });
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
    return { child, listening };
  };
  // Ends the running process; one still running after 20 s is killed.
  const end = async (child) => {
    if (child.exitCode !== null || child.signalCode !== null) return;
    const ended = new Promise((resolve) => child.once("exit", resolve));
    child.kill();
    const kill = setTimeout(() => child.kill("SIGKILL"), 20000);
    await ended;
    clearTimeout(kill);
  };
  let { child, listening } = await launch();
  // Each command on a connection of its own: a kept-alive connection that the shell closes
  // after a few idle seconds may be the one a command is written into, and it fails unsent.
  const invoke = (cmd, args = {}) =>
    new Promise((resolve, reject) => {
      const body = JSON.stringify({ cmd, args });
      const request = httpRequest(
        `${shell.url}/invoke`,
        {
          method: "POST",
          agent: false,
          headers: { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(body), "X-Zomet-Token": shell.token },
        },
        (response) => {
          let text = "";
          response.setEncoding("utf8");
          response.on("data", (chunk) => (text += chunk));
          response.on("end", () => {
            try {
              resolve(JSON.parse(text));
            } catch (failure) {
              reject(failure);
            }
          });
          response.on("error", reject);
        },
      );
      request.on("error", reject);
      request.end(body);
    });
  const shell = {
    ...listening,
    home: zometHome,
    userHome: home,
    env,
    invoke,
    // The value of a command that must succeed.
    value: async (cmd, args = {}) => {
      const answer = await invoke(cmd, args);
      assert.ok(answer.ok, `${cmd}: ${answer.error}`);
      return answer.value;
    },
    // Ends the shell and starts it again on the same folder, as a quit and a relaunch do; its
    // address and token are then the new process's.
    restart: async () => {
      await end(child);
      ({ child, listening } = await launch());
      Object.assign(shell, listening);
    },
    // Ends the shell and removes its folder once it has ended (it writes into the folder while
    // it ends). The retries cover the programs it started, which may outlive it by a moment.
    stop: async () => {
      running.delete(shell);
      await end(child);
      rmSync(zometHome, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
    },
  };
  running.add(shell);
  return shell;
}

// Ingests a snapshot document the way the browser extension delivers one: a "data" frame to the
// real `zomet --native-messaging`, which answers with an acknowledgement.
export async function fillStore(shell, platforms) {
  assert.ok(EXE, "ZOMET_EXE must name the application");
  const host = spawn(EXE, ["--native-messaging"], { env: shell.env, stdio: ["pipe", "pipe", "inherit"] });
  const body = Buffer.from(JSON.stringify({ type: "data", platforms }));
  const header = Buffer.alloc(4);
  header.writeUInt32LE(body.length);
  host.stdin.write(Buffer.concat([header, body]));
  const reply = await new Promise((resolve, reject) => {
    let bytes = Buffer.alloc(0);
    const timer = setTimeout(() => reject(new Error("the host did not answer")), 20000);
    host.stdout.on("data", (chunk) => {
      bytes = Buffer.concat([bytes, chunk]);
      if (bytes.length >= 4 && bytes.length >= 4 + bytes.readUInt32LE(0)) {
        clearTimeout(timer);
        resolve(JSON.parse(bytes.subarray(4, 4 + bytes.readUInt32LE(0)).toString()));
      }
    });
  });
  host.stdin.end();
  await new Promise((resolve) => host.on("exit", resolve));
  assert.equal(reply.type, "ack", JSON.stringify(reply));
  return reply;
}

// A page script standing in for the application window's message handler: commands go to the
// test shell, link openings are recorded in window.__opened, and the shell's events arrive
// through window.__zometEvent as the window delivers them, from when the page says it listens.
function windowShim({ token }) {
  const opened = [];
  window.__opened = opened;
  // The names of the events the stream delivered, in order.
  window.__eventNames = [];
  // The events held until the page listened are its answer; the stream carries the later ones.
  const listen = async () => {
    const r = await fetch("/listening", { method: "POST", headers: { "X-Zomet-Token": token } });
    const { events, next } = await r.json();
    const source = new EventSource(`/events?token=${token}&since=${next}`);
    for (const name of ["conversations-updated", "conversations-changed", "open-connection", "whatsapp-status", "notifications-updated"])
      source.addEventListener(name, (e) => {
        window.__eventNames.push(name);
        window.__zometEvent?.(name, JSON.parse(e.data));
      });
    return events;
  };
  window.webkit = {
    messageHandlers: {
      zomet: {
        async postMessage(message) {
          if (message.shell === "open_url") {
            opened.push(message.url);
            return { ok: true, value: null };
          }
          if (message.shell === "listening") return { ok: true, value: await listen() };
          const r = await fetch("/invoke", {
            method: "POST",
            headers: { "Content-Type": "application/json", "X-Zomet-Token": token },
            body: JSON.stringify(message),
          });
          return r.json();
        },
      },
    },
  };
}

// A page script that records every text the toast and the Connections status line show, in
// order: a toast shows for a few seconds, which a loaded machine can spend between two steps of
// a test, so tests look for it in this record (see toastShown) instead of on the page.
function toastRecorder() {
  const shown = (window.__toastsShown = []);
  const last = new WeakMap();
  new MutationObserver(() => {
    for (const line of document.querySelectorAll("[data-testid=toast], [data-testid=connections-status]")) {
      const text = line.textContent;
      if (text && last.get(line) !== text) shown.push(text);
      last.set(line, text);
    }
  }).observe(document, { subtree: true, childList: true, characterData: true });
}

// Waits until the page has shown a toast or status text equal to `expected` (or matching it,
// for a RegExp) after the last one this found, and returns that text.
export async function toastShown(page, expected) {
  const pattern = expected instanceof RegExp ? { source: expected.source, flags: expected.flags } : { text: expected };
  const found = await page.waitForFunction(
    (p) => {
      const shown = window.__toastsShown;
      for (let i = window.__toastsRead ?? 0; i < shown.length; i++) {
        if (p.text !== undefined ? shown[i] === p.text : new RegExp(p.source, p.flags).test(shown[i])) {
          window.__toastsRead = i + 1;
          return shown[i];
        }
      }
      return null;
    },
    pattern,
    { polling: 100 },
  );
  return found.jsonValue();
}

// Polls `condition` until it holds; fails naming `what` after `ms`.
export async function until(condition, what, ms = 30000) {
  const deadline = Date.now() + ms;
  while (!condition()) {
    assert.ok(Date.now() < deadline, `still waiting after ${ms} ms for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// Opens the page and records the commands it calls, in order, and the toasts it shows. With
// `asWindow` the page talks through the window's message handler (see windowShim), so link
// openings can be seen.
export async function openPage(browser, shell, { asWindow = false } = {}) {
  const page = await browser.newPage();
  const calls = [];
  page.on("request", (request) => {
    if (request.url().endsWith("/invoke")) calls.push(JSON.parse(request.postData()));
  });
  await page.addInitScript(toastRecorder);
  if (asWindow) await page.addInitScript(windowShim, { token: shell.token });
  await page.goto(`${shell.url}/index.html#token=${shell.token}`);
  return { page, calls };
}

// Keeps a picture of the page for a person to look at, in ZOMET_ARTEFACT_DIR when it is set.
export async function keepScreenshot(page, name) {
  const folder = process.env.ZOMET_ARTEFACT_DIR;
  if (!folder) return;
  mkdirSync(folder, { recursive: true });
  await page.setViewportSize({ width: 1000, height: 800 });
  await page.screenshot({ path: join(folder, `${name}.png`) });
}

// RFC 3339 text of a time so many minutes ago.
export const minutesAgo = (minutes) => new Date(Date.now() - minutes * 60_000).toISOString();
