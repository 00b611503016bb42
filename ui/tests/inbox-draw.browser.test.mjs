// A measurement, not a timed test: how long the Inbox takes from "conversations-updated" to its
// rows being drawn with 10,000 conversations of 5 messages each, against a baseline in the same
// page and run: drawing the same number of plain rows that hold only each conversation's title
// (parsing the same document text included). The Inbox works out every conversation's title,
// turn and order, then draws its rows a batch at a time as the list scrolls, so its rows are
// drawn when the first batch is; a second baseline draws only that many plain rows. Prints the
// medians, the ratios, and the longest stretch the main thread was busy while the Inbox drew.
import { after, before, test } from "node:test";
import { launchBrowser, openPage, startShell } from "./support.mjs";

const CONVERSATIONS = 10_000;
const MESSAGES = 5;
// The first round only warms the page's compiled code up; the medians are of the others.
const WARM_UP = 1;
const RUNS = 3;
const FIRST_BATCH = 100;
const PLATFORMS = ["slack", "whatsapp", "imessage", "linkedin", "instagram", "email", "x", "tinder"];

// The document as the back end would send it, titles made unique so the baseline shows the same.
export function bigDocument() {
  const platforms = Object.fromEntries(PLATFORMS.map((p) => [p, { accounts: [], conversations: [] }]));
  const start = Date.parse("2026-03-01T12:00:00Z");
  for (let i = 0; i < CONVERSATIONS; i++) {
    const platform = PLATFORMS[i % PLATFORMS.length];
    const other = { id: `${platform}:u${i}`, name: `Person ${i}`, username: `person${i}` };
    const at = (k) => new Date(start - (i * 10 + k) * 60_000).toISOString();
    platforms[platform].conversations.push({
      conversationId: `conv-${i}`,
      participants: [other, { id: "me", name: "Me" }],
      lastActivityAt: at(0),
      unreadCount: i % 7 === 0 ? 2 : 0,
      messages: Array.from({ length: MESSAGES }, (_, k) => ({
        id: `m-${i}-${k}`,
        senderId: k % 2 === 0 ? other.id : "me",
        senderName: k % 2 === 0 ? other.name : "Me",
        text: `Message ${k} of conversation ${i}: a line long enough to be cut with an ellipsis in the preview bubble`,
        timestamp: at(MESSAGES - k),
        isFromMe: k % 2 === 1,
        reactions: k === MESSAGES - 1 ? [{ emoji: "👍" }] : [],
      })),
    });
  }
  return { _loadedAt: new Date(start).toISOString(), _source: "sqlite", platforms };
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

// In the page: resolves with the milliseconds until `done()` holds and the frame after it was
// painted, and the longest main-thread task seen meanwhile.
function measureInPage() {
  window.__measure = (start, done) =>
    new Promise((resolve) => {
      let longest = 0;
      const observer = new PerformanceObserver((list) => {
        for (const entry of list.getEntries()) longest = Math.max(longest, entry.duration);
      });
      observer.observe({ type: "longtask" });
      const t0 = performance.now();
      start();
      const check = () => {
        if (!done()) return requestAnimationFrame(check);
        requestAnimationFrame(() =>
          setTimeout(() => {
            observer.disconnect();
            resolve({ ms: performance.now() - t0, longest });
          }, 0),
        );
      };
      requestAnimationFrame(check);
    });
}

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

test("Inbox draw time with 10,000 conversations against plain title rows", async (t) => {
  const shell = await startShell();
  try {
    const { page } = await openPage(browser, shell, { asWindow: true });
    await page.getByTestId("onboarding").waitFor();
    await page.evaluate(measureInPage);
    await page.evaluate((text) => (window.__doc = text), JSON.stringify(bigDocument()));
    const empty = JSON.stringify({ _loadedAt: "", _source: "sqlite", platforms: {} });
    const inbox = [];
    const plain = [];
    let longest = 0;
    const plainRows = (count) =>
      page.evaluate((count) =>
          window.__measure(
            () => {
              const doc = JSON.parse(window.__doc);
              const list = document.createElement("div");
              list.id = "plain-rows";
              for (const platform of Object.values(doc.platforms))
                for (const c of platform.conversations) {
                  if (list.childElementCount === count) break;
                  const row = document.createElement("div");
                  row.className = "row";
                  row.textContent = c.participants[0].name;
                  list.appendChild(row);
                }
              document.querySelector(".view").appendChild(list);
            },
            () => document.querySelectorAll("#plain-rows > .row").length === count,
          ).then((r) => {
            document.getElementById("plain-rows").remove();
            return r.ms;
          }),
        count);
    const plainBatch = [];
    for (let run = 0; run < WARM_UP + RUNS; run++) {
      const counted = run >= WARM_UP;
      const plainMs = await plainRows(CONVERSATIONS);
      const batchMs = await plainRows(FIRST_BATCH);
      const drawn = await page.evaluate((count) =>
        window.__measure(
          () => window.__zometEvent("conversations-updated", window.__doc),
          () => document.querySelectorAll("[data-testid=conversation-row]").length >= count,
        ),
      FIRST_BATCH);
      if (counted) {
        plain.push(plainMs);
        plainBatch.push(batchMs);
        inbox.push(drawn.ms);
        longest = Math.max(longest, drawn.longest);
      }
      await page.evaluate((text) => window.__zometEvent("conversations-updated", text), empty);
      await page.getByTestId("onboarding").waitFor();
    }
    const ms = (values) => `${median(values).toFixed(0)} ms`;
    const ratio = (values) => `${(median(inbox) / median(values)).toFixed(2)}×`;
    const report =
      `Inbox draw, ${CONVERSATIONS} conversations × ${MESSAGES} messages (median of ${RUNS}): ` +
      `inbox (first ${FIRST_BATCH} rows) ${ms(inbox)}; ` +
      `baseline ${CONVERSATIONS} plain title rows ${ms(plain)}, ratio ${ratio(plain)}; ` +
      `baseline ${FIRST_BATCH} plain title rows ${ms(plainBatch)}, ratio ${ratio(plainBatch)}; ` +
      `longest main-thread task while the Inbox drew ${longest.toFixed(0)} ms`;
    t.diagnostic(report);
    console.log(report);
  } finally {
    await shell.stop();
  }
});
