import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { startPoll } from "./poll";

describe("poll loop", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("calls at once and every period, skipping rounds while a call is outstanding", async () => {
    const finish: Array<() => void> = [];
    const poll = vi.fn(() => new Promise<void>((resolve) => finish.push(resolve)));
    const stop = startPoll(poll, 2500);
    expect(poll).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(poll).toHaveBeenCalledTimes(1);
    finish[0]();
    await vi.advanceTimersByTimeAsync(2500);
    expect(poll).toHaveBeenCalledTimes(2);
    stop();
    finish[1]();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(poll).toHaveBeenCalledTimes(2);
  });

  it("goes on after a failed call", async () => {
    const poll = vi.fn(() => Promise.reject("Unknown command: list_actions"));
    const stop = startPoll(poll, 1000);
    await vi.advanceTimersByTimeAsync(3000);
    expect(poll).toHaveBeenCalledTimes(4);
    stop();
  });
});
