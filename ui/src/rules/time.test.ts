import { describe, expect, it } from "vitest";
import { longRelativeTime, parseTime, shortRelativeTime } from "./time";

const now = Date.parse("2026-03-01T12:00:00Z");
const ago = (seconds: number) => now - seconds * 1000;

describe("relative times", () => {
  it.each([
    [ago(0), "just now", "just now"],
    [ago(59), "just now", "just now"],
    [ago(60), "1m", "1m ago"],
    [ago(3599), "59m", "59m ago"],
    [ago(3600), "1h", "1h ago"],
    [ago(86_399), "23h", "23h ago"],
    [ago(86_400), "1d", "1d ago"],
    [ago(40 * 86_400), "40d", "40d ago"],
    [now + 3_600_000, "just now", "just now"],
    [null, "", ""],
  ])("%s gives %s and %s", (then, short, long) => {
    expect(shortRelativeTime(then, now)).toBe(short);
    expect(longRelativeTime(then, now)).toBe(long);
  });

  it.each([
    ["2026-03-01T11:58:00+00:00", ago(120)],
    ["2026-03-01T11:58:00.500Z", ago(119.5)],
    ["yesterday", null],
    ["", null],
    [undefined, null],
    [42, null],
  ])("parses %j as %s", (text, ms) => {
    expect(parseTime(text)).toBe(ms);
  });

  it("shows an unparsable time as nothing, never as NaN", () => {
    expect(shortRelativeTime(parseTime("not a time"), now)).toBe("");
  });
});
