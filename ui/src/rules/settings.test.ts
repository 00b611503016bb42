import { describe, expect, test } from "vitest";
import { intervalLabel, INTERVALS, parseInterval, storeLocation } from "./settings";

describe("parseInterval", () => {
  test.each([
    ["45", 45],
    ["+180", 180],
    ["0045", 45],
    ["60", 60],
    ["45abc", 60],
    ["abc", 60],
    ["", 60],
    [" 45", 60],
    ["-30", 60],
    ["4.5", 60],
    ["99999999999999999999", 60],
    [null, 60],
    [undefined, 60],
  ])("%j reads as %i", (stored, minutes) => {
    expect(parseInterval(stored)).toBe(minutes);
  });
});

test("the five buttons read every 30m, 1h, 3h, 6h and 12h", () => {
  expect(INTERVALS.map(intervalLabel)).toEqual(["every 30m", "every 1h", "every 3h", "every 6h", "every 12h"]);
});

test("the store's location follows the data folder", () => {
  expect(storeLocation("/tmp/z/data/")).toBe("stored locally in /tmp/z/data/zomet.db");
});
