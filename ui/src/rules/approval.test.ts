import { describe, expect, it } from "vitest";
import { actionLine, actionPlatform, approveWithText, cardText, type ProposedAction } from "./approval";

function recorder(failing: Record<string, string> = {}) {
  const calls: string[] = [];
  const invoke = async (cmd: string, args: Record<string, unknown>) => {
    calls.push(`${cmd} ${JSON.stringify(args)}`);
    if (failing[cmd]) throw failing[cmd];
    return null;
  };
  return { calls, invoke };
}
const action: ProposedAction = { id: "act_1", created_by: "kavor", type: "reply", payload: "Hi there" };

describe("approval queue rules", () => {
  it.each<[Partial<ProposedAction>, string]>([
    [{ target_ref: "+49151", source_conversation_id: "c1" }, "kavor · reply → +49151"],
    [{ source_conversation_id: "c1" }, "kavor · reply → c1"],
    [{}, "kavor · reply → "],
  ])("describes %j as %s", (fields, line) => {
    expect(actionLine({ ...action, ...fields })).toBe(line);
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
    expect(await approveWithText(invoke, { ...action, payload }, typed)).toBeNull();
    expect(calls).toEqual(expected);
  });

  it("answers a refused approval's text, after saving the edit", async () => {
    const { calls, invoke } = recorder({ approve_action: "message text contains a NUL character" });
    expect(await approveWithText(invoke, action, "Edited")).toBe("message text contains a NUL character");
    expect(calls).toEqual([
      'update_action_payload {"id":"act_1","payload":"Edited"}',
      'approve_action {"id":"act_1","approve":true}',
    ]);
  });

  it("does not approve when saving the edit fails, and answers the save's error", async () => {
    const { calls, invoke } = recorder({ update_action_payload: "Failed to update action payload: disk full" });
    expect(await approveWithText(invoke, action, "Edited")).toBe("Failed to update action payload: disk full");
    expect(calls).toEqual(['update_action_payload {"id":"act_1","payload":"Edited"}']);
  });
});
