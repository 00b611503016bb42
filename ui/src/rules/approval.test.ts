import { describe, expect, it } from "vitest";
import {
  actionLine,
  actionPlatform,
  approveWithText,
  cardText,
  dismissing,
  queueCards,
  readDismissed,
  shownFailed,
  type ProposedAction,
} from "./approval";

function recorder(failing: Record<string, string> = {}, answers: Record<string, unknown> = {}) {
  const calls: string[] = [];
  const invoke = async (cmd: string, args: Record<string, unknown>) => {
    calls.push(`${cmd} ${JSON.stringify(args)}`);
    if (failing[cmd]) throw failing[cmd];
    return answers[cmd] ?? null;
  };
  return { calls, invoke };
}
const action: ProposedAction = { id: "act_1", created_by: "kavor", type: "reply", payload: "Hi there" };

describe("approval queue rules", () => {
  // The Inbox holds conversation D1 of iMessage, shown as "Anna Example".
  const inboxName = (platform: string, id: string) => (platform === "imessage" && id === "D1" ? "Anna Example" : null);
  it.each<[Partial<ProposedAction>, string]>([
    [{ source_platform: "imessage", target_ref: "D1" }, "kavor · reply → Anna Example"],
    [{ source_platform: "imessage", source_conversation_id: "D1" }, "kavor · reply → Anna Example"],
    [{ source_platform: "imessage", target_ref: "", source_conversation_id: "D1" }, "kavor · reply → Anna Example"],
    [{ source_platform: "whatsapp", target_ref: "D1" }, "kavor · reply → D1"],
    [{ target_ref: "+49151", source_conversation_id: "c1" }, "kavor · reply → +49151"],
    [{ source_conversation_id: "c1" }, "kavor · reply → c1"],
    [{}, "kavor · reply → no recipient given"],
    [{ target_ref: "", source_conversation_id: null }, "kavor · reply → no recipient given"],
  ])("describes %j as %s", (fields, line) => {
    expect(actionLine({ ...action, ...fields }, inboxName)).toBe(line);
  });

  it("reads the put-away setting as outside input", () => {
    expect(readDismissed('{"a1":"2026-01-01 10:00:00","a2":3}')).toEqual({ a1: "2026-01-01 10:00:00" });
    for (const value of [null, undefined, "", "not json", "[1]", "7", "null"]) expect(readDismissed(value)).toEqual({});
  });

  it("hides a failed action put away in its present failure, and shows it again when it fails anew", () => {
    const failed = [
      { id: "a1", updated_at: "2026-01-01 10:00:00" },
      { id: "a2", updated_at: "2026-01-01 11:00:00" },
    ];
    const away = dismissing({ gone: "2025-12-31 09:00:00", a2: "x" }, failed[0], failed);
    // The entry of an action that is no longer failed is dropped; a2's stays.
    expect(away).toEqual({ a1: "2026-01-01 10:00:00", a2: "x" });
    expect(shownFailed(failed, away).map((a) => a.id)).toEqual(["a2"]);
    expect(shownFailed([{ id: "a1", updated_at: "2026-01-02 08:00:00" }], away).map((a) => a.id)).toEqual(["a1"]);
  });

  it("shows Pelu's glyph for an action without a platform, and the stored text until the user types", () => {
    expect(actionPlatform(action)).toBe("pelu");
    expect(actionPlatform({ ...action, source_platform: "whatsapp" })).toBe("whatsapp");
    expect(cardText({ ...action, payload: null }, undefined)).toBe("");
    expect(cardText(action, undefined)).toBe("Hi there");
    expect(cardText(action, "")).toBe("");
  });

  it.each<[string | undefined, string | null | undefined, string[]]>([
    [undefined, "Hi there", ['approve_action {"id":"act_1","approve":true}']],
    ["Hi there", "Hi there", ['approve_action {"id":"act_1","approve":true}']],
    ["", null, ['approve_action {"id":"act_1","approve":true}']],
    ["Hi!", "Hi there", ['update_action_payload {"id":"act_1","payload":"Hi!"}', 'approve_action {"id":"act_1","approve":true}']],
  ])("typed %j over %j calls %j", async (typed, payload, expected) => {
    const { calls, invoke } = recorder();
    expect(await approveWithText(invoke, { ...action, payload }, typed)).toEqual({ kind: "handed-over" });
    expect(calls).toEqual(expected);
  });

  it("answers a refused approval's text, after saving the edit", async () => {
    const { calls, invoke } = recorder({ approve_action: "message text contains a NUL character" });
    expect(await approveWithText(invoke, action, "Edited")).toEqual({
      kind: "refused",
      text: "message text contains a NUL character",
    });
    expect(calls).toEqual([
      'update_action_payload {"id":"act_1","payload":"Edited"}',
      'approve_action {"id":"act_1","approve":true}',
    ]);
  });

  it("does not approve when saving the edit fails, and answers the save's error", async () => {
    const { calls, invoke } = recorder({ update_action_payload: "Failed to update action payload: disk full" });
    expect(await approveWithText(invoke, action, "Edited")).toEqual({
      kind: "refused",
      text: "Failed to update action payload: disk full",
    });
    expect(calls).toEqual(['update_action_payload {"id":"act_1","payload":"Edited"}']);
  });

  it.each<[string, unknown, string | null]>([
    ["a failed action", { id: "act_1", status: "failed", error: "No connected browser for linkedin" }, "Not sent: No connected browser for linkedin"],
    ["a failed action without a reason", { id: "act_1", status: "failed", error: null }, "Not sent"],
    ["an action queued for the browser", { id: "act_1", status: "executing" }, null],
    ["a sent action", { id: "act_1", status: "done", result: "m-1" }, null],
    ["an action only marked approved", { id: "act_1", status: "approved" }, null],
    ["an answer that is no action", "done", null],
  ])("an approval answered with %s is %s", async (_, answer, failedText) => {
    const { invoke } = recorder({}, { approve_action: answer });
    const outcome = await approveWithText(invoke, action, undefined);
    if (failedText === null) expect(outcome).toEqual({ kind: "handed-over" });
    else expect(outcome).toEqual({ kind: "failed", text: failedText });
  });

  it("keeps failed cards among the proposed ones, newest first, each once", () => {
    const at = (id: string, created_at: string): ProposedAction => ({ id, created_at });
    const proposed = [at("p3", "2026-01-03 10:00:00"), at("p1", "2026-01-01 10:00:00")];
    const failed = [at("f2", "2026-01-02 10:00:00"), at("p1", "2026-01-01 10:00:00"), at("f4", "2026-01-04 10:00:00")];
    expect(queueCards(proposed, failed).map((a) => a.id)).toEqual(["f4", "p3", "f2", "p1"]);
    expect(queueCards(proposed, [])).toEqual(proposed);
  });

  it("keeps a card whose approval failed in its place beside one made in the same second", () => {
    const at = (id: string): ProposedAction => ({ id, created_at: "2026-01-05 10:00:00" });
    for (const [first, second] of [["a", "b"], ["b", "a"]]) {
      const shown = queueCards([at(first), at(second)], []).map((a) => a.id);
      expect(queueCards([at(second)], [at(first)]).map((a) => a.id)).toEqual(shown);
      expect(queueCards([at(first)], [at(second)]).map((a) => a.id)).toEqual(shown);
    }
  });
});
