// Browser tests of the approval queue against the real agent ledger: proposals listed within a
// poll, approval with and without an edit, a failing save, a refused approval, an approval that
// fails in its channel (and its card after a tab change and a restart, until put away), a payload
// changed by another writer, rejection, no second call from a second press, and the recipient a
// card names.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { fillStore, launchBrowser, minutesAgo, openPage, startShell, until } from "./support.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const propose = (shell, payload, fields = {}) =>
  shell.value("add_action", { createdBy: "kavor", actionType: "task", targetRef: "anna", payload, ...fields });
const card = (page, id) => page.locator(`[data-action-id="${id}"]`);
// Waits until the page has polled the queue twice more: a round starts only once the round before
// was answered and its list applied, so the page then shows what a poll made of it. The count
// takes three calls, as one of them may be the reload that follows an approval.
async function aPollLater(calls) {
  const polled = () => calls.filter((c) => c.cmd === "list_actions" && c.args.status === "proposed").length;
  const before = polled();
  await until(() => polled() >= before + 3, "two more polls of the queue");
}

const ledgerCalls = (calls) =>
  calls.filter((c) => c.cmd === "update_action_payload" || c.cmd === "approve_action").map((c) => [c.cmd, c.args]);

test("a proposal shows above the first-run panel, and approving an unedited text saves nothing", async () => {
  const shell = await startShell();
  try {
    const { page, calls } = await openPage(browser, shell);
    await page.getByTestId("onboarding").waitFor();
    const action = await propose(shell, "See you at 8");
    await card(page, action.id).waitFor({ timeout: 8000 });
    assert.equal(await page.locator("[data-testid=approval-queue] + [data-testid=onboarding]").count(), 1);
    assert.equal(await card(page, action.id).locator(".action-line .mono").textContent(), "kavor · task → anna");
    assert.match(await page.getByTestId("approval-queue").textContent(), /Drafts · pending approval\s*1/);

    // Typed away and back to the stored text: still nothing to save.
    const text = card(page, action.id).locator("textarea");
    await text.fill("See you at 9");
    await text.fill("See you at 8");
    await card(page, action.id).getByRole("button", { name: "Approve & send" }).click();
    await page.getByTestId("approval-queue").waitFor({ state: "detached" });
    assert.deepEqual(ledgerCalls(calls), [["approve_action", { id: action.id, approve: true }]]);
  } finally {
    await shell.stop();
  }
});

test("an edited text is saved and then approved; a failed save approves nothing and shows why", async () => {
  const shell = await startShell();
  try {
    const { page, calls } = await openPage(browser, shell);
    const edited = await propose(shell, "Draft A");
    const failing = await propose(shell, "Draft B");
    await card(page, failing.id).waitFor({ timeout: 8000 });

    await card(page, edited.id).locator("textarea").fill("Draft A, edited");
    await card(page, edited.id).getByRole("button", { name: "Approve & send" }).click();
    await card(page, edited.id).waitFor({ state: "detached" });
    assert.deepEqual(ledgerCalls(calls), [
      ["update_action_payload", { id: edited.id, payload: "Draft A, edited" }],
      ["approve_action", { id: edited.id, approve: true }],
    ]);
    const approved = await shell.value("list_actions", { status: "approved" });
    assert.equal(approved.find((a) => a.id === edited.id)?.payload, "Draft A, edited");

    // The store refuses the save: the card stays with the error and the user's text.
    await page.route("**/invoke", (route) =>
      route.request().postDataJSON().cmd === "update_action_payload"
        ? route.fulfill({ json: { ok: false, error: "Failed to update action payload: disk I/O error" } })
        : route.fallback(),
    );
    calls.length = 0;
    await card(page, failing.id).locator("textarea").fill("Draft B, edited");
    await card(page, failing.id).getByRole("button", { name: "Approve & send" }).click();
    await card(page, failing.id).getByRole("alert").waitFor();
    assert.equal(await card(page, failing.id).getByRole("alert").textContent(), "Failed to update action payload: disk I/O error");
    assert.deepEqual(ledgerCalls(calls), [["update_action_payload", { id: failing.id, payload: "Draft B, edited" }]]);
    await aPollLater(calls); // the card is still there with the typed text
    assert.equal(await card(page, failing.id).locator("textarea").inputValue(), "Draft B, edited");
    assert.equal((await shell.value("list_actions", { status: "proposed" }))[0].payload, "Draft B");
  } finally {
    await shell.stop();
  }
});

test("a refused approval keeps its card and shows the answer's text on it", async () => {
  const shell = await startShell();
  try {
    const { page, calls } = await openPage(browser, shell);
    // A text that an argument vector would cut short at its NUL: the channel refuses it.
    const action = await propose(shell, "See you at noon\u0000 -- if it is dry", {
      actionType: "reply",
      sourcePlatform: "imessage",
      targetRef: "12",
    });
    await card(page, action.id).waitFor({ timeout: 8000 });
    await card(page, action.id).getByRole("button", { name: "Approve & send" }).click();
    const alert = card(page, action.id).getByRole("alert");
    await alert.waitFor();
    assert.equal(await alert.textContent(), "message text contains a NUL character");
    assert.deepEqual(ledgerCalls(calls), [["approve_action", { id: action.id, approve: true }]]);
    await aPollLater(calls); // the card and its text are still there
    assert.equal(await alert.textContent(), "message text contains a NUL character");
    assert.equal(await card(page, action.id).getByRole("button", { name: "Approve & send" }).isDisabled(), false);
    assert.deepEqual(
      (await shell.value("list_actions", { status: "proposed" })).map((a) => a.id),
      [action.id],
    );
  } finally {
    await shell.stop();
  }
});

test("an approval that fails in its channel keeps its card with the reason, and is not taken for sent", async () => {
  const shell = await startShell();
  try {
    const { page, calls } = await openPage(browser, shell);
    // No browser profile is connected for LinkedIn: the pipeline marks the action failed.
    const action = await propose(shell, "Sounds good", { actionType: "reply", sourcePlatform: "linkedin", targetRef: "urn:li:thread:1" });
    await card(page, action.id).waitFor({ timeout: 8000 });
    await card(page, action.id).getByRole("button", { name: "Approve & send" }).click();
    const alert = card(page, action.id).getByRole("alert");
    await alert.waitFor();
    assert.equal(await alert.textContent(), "Not sent: No connected browser for linkedin");
    const [stored] = await shell.value("list_actions", { status: "failed" });
    assert.deepEqual([stored.id, stored.error], [action.id, "No connected browser for linkedin"]);

    // The listing no longer holds it; the card, its reason and the count stay all the same.
    await aPollLater(calls);
    assert.equal(await alert.textContent(), "Not sent: No connected browser for linkedin");
    assert.match(await page.getByTestId("approval-queue").textContent(), /Drafts · pending approval\s*1/);
    assert.equal(await card(page, action.id).getByRole("button", { name: "Reject" }).count(), 0);

    // Approving again tries again; putting the card away leaves the ledger as it is.
    calls.length = 0;
    await card(page, action.id).getByRole("button", { name: "Approve & send" }).click();
    await until(() => calls.filter((c) => c.cmd === "approve_action").length === 1, "the second approval");
    await page.waitForFunction((id) => !document.querySelector(`[data-action-id="${id}"] button`)?.disabled, action.id);
    assert.equal(await alert.textContent(), "Not sent: No connected browser for linkedin");
    await card(page, action.id).getByRole("button", { name: "Dismiss" }).click();
    await page.getByTestId("approval-queue").waitFor({ state: "detached" });
    assert.deepEqual((await shell.value("list_actions", { status: "failed" })).map((a) => a.id), [action.id]);
  } finally {
    await shell.stop();
  }
});

test("a payload another writer changes while the card shows is what the card shows and sends", async () => {
  const shell = await startShell();
  try {
    const { page, calls } = await openPage(browser, shell);
    const action = await propose(shell, "First draft");
    const text = card(page, action.id).locator("textarea");
    await card(page, action.id).waitFor({ timeout: 8000 });
    assert.equal(await text.inputValue(), "First draft");
    await shell.value("update_action_payload", { id: action.id, payload: "Second draft" });
    await page.waitForFunction(
      (id) => document.querySelector(`[data-action-id="${id}"] textarea`)?.value === "Second draft",
      action.id,
      { timeout: 8000 },
    );
    await card(page, action.id).getByRole("button", { name: "Approve & send" }).click();
    await card(page, action.id).waitFor({ state: "detached" });
    assert.deepEqual(ledgerCalls(calls), [["approve_action", { id: action.id, approve: true }]]);
    const approved = await shell.value("list_actions", { status: "approved" });
    assert.equal(approved[0].payload, "Second draft");
  } finally {
    await shell.stop();
  }
});

test("reject sends approve false; a card's buttons stay disabled while its call runs", async () => {
  const shell = await startShell();
  try {
    const { page, calls } = await openPage(browser, shell);
    const action = await propose(shell, "No thanks");
    await card(page, action.id).waitFor({ timeout: 8000 });

    // Hold the rejection's answer until both buttons were seen disabled and pressed again.
    let release;
    const held = new Promise((resolve) => (release = resolve));
    await page.route("**/invoke", async (route) => {
      if (route.request().postDataJSON().cmd === "approve_action") await held;
      await route.fallback();
    });
    const reject = card(page, action.id).getByRole("button", { name: "Reject" });
    await reject.click();
    await page.waitForFunction((id) => document.querySelector(`[data-action-id="${id}"] button`)?.disabled, action.id);
    assert.equal(await card(page, action.id).getByRole("button", { name: "Approve & send" }).isDisabled(), true);
    await reject.click({ force: true });
    release();
    await card(page, action.id).waitFor({ state: "detached" });
    assert.deepEqual(ledgerCalls(calls), [["approve_action", { id: action.id, approve: false }]]);
    assert.equal((await shell.value("list_actions", { status: "rejected" }))[0].id, action.id);
  } finally {
    await shell.stop();
  }
});

test("a failed send stays after a tab change and a restart, until it is put away, and stays put away", async () => {
  const shell = await startShell();
  try {
    let { page } = await openPage(browser, shell);
    const action = await propose(shell, "Sounds good", { actionType: "reply", sourcePlatform: "linkedin", targetRef: "urn:li:thread:1" });
    await card(page, action.id).waitFor({ timeout: 8000 });
    await card(page, action.id).getByRole("button", { name: "Approve & send" }).click();
    const reason = "Not sent: No connected browser for linkedin";
    await card(page, action.id).getByRole("alert").filter({ hasText: reason }).waitFor();

    // Away to People and back: the Inbox was drawn anew, and the card is there from the ledger.
    await page.getByRole("tab", { name: "People" }).click();
    await page.getByTestId("approval-queue").waitFor({ state: "detached" });
    await page.getByRole("tab", { name: "Inbox" }).click();
    await card(page, action.id).getByRole("alert").filter({ hasText: reason }).waitFor({ timeout: 8000 });
    assert.equal(await card(page, action.id).locator("textarea").inputValue(), "Sounds good");

    // Quit and start again: a new page on the new process shows it as well.
    await page.close();
    await shell.restart();
    ({ page } = await openPage(browser, shell));
    await card(page, action.id).getByRole("alert").filter({ hasText: reason }).waitFor({ timeout: 8000 });
    assert.equal(await card(page, action.id).getByRole("button", { name: "Reject" }).count(), 0);

    // Put away, it stays away after a reload; the ledger keeps the action as failed.
    await card(page, action.id).getByRole("button", { name: "Dismiss" }).click();
    await page.getByTestId("approval-queue").waitFor({ state: "detached" });
    const calls = [];
    page.on("request", (request) => {
      if (request.url().endsWith("/invoke")) calls.push(JSON.parse(request.postData()));
    });
    await page.reload();
    await page.getByTestId("onboarding").waitFor();
    await aPollLater(calls);
    assert.equal(await page.getByTestId("approval-queue").count(), 0);
    assert.deepEqual((await shell.value("list_actions", { status: "failed" })).map((a) => a.id), [action.id]);
  } finally {
    await shell.stop();
  }
});

test("a card names its recipient as the Inbox names the conversation, and says when there is none", async () => {
  const shell = await startShell();
  try {
    await fillStore(shell, {
      slack: {
        accounts: [{ id: "slack:T1", username: "zed", displayName: "Zed" }],
        conversations: [
          {
            conversationId: "D1",
            participants: [{ id: "U-anna", name: "Anna Example" }],
            lastActivityAt: minutesAgo(5),
            messages: [{ id: "D1-m0", senderId: "U-anna", senderName: "Anna Example", text: "Lunch?", timestamp: minutesAgo(5) }],
          },
        ],
      },
    });
    const { page } = await openPage(browser, shell);
    const named = await propose(shell, "Yes!", { actionType: "reply", sourcePlatform: "slack", targetRef: "D1" });
    const fromConversation = await propose(shell, "At one?", { actionType: "reply", sourcePlatform: "slack", targetRef: null, sourceConversationId: "D1" });
    const unknown = await propose(shell, "Hi", { actionType: "reply", sourcePlatform: "slack", targetRef: "D9" });
    const none = await propose(shell, "Hello?", { actionType: "reply", sourcePlatform: "slack", targetRef: null });
    const line = (action) => card(page, action.id).locator(".action-line .mono").textContent();
    await card(page, none.id).waitFor({ timeout: 8000 });
    assert.deepEqual(
      [await line(named), await line(fromConversation), await line(unknown), await line(none)],
      ["kavor · reply → Anna Example", "kavor · reply → Anna Example", "kavor · reply → D9", "kavor · reply → no recipient given"],
    );
  } finally {
    await shell.stop();
  }
});
