import { describe, expect, it } from "vitest";
import { MARKED_PLATFORMS, platformCode, platformColour, platformName } from "./platforms";

describe("platform labels", () => {
  it.each([
    ["slack", "Slack", "#b08fd0", "SL"],
    ["imessage", "iMessage", "#6fd08a", "iM"],
    ["linkedin", "LinkedIn", "#7ab0e0", "LI"],
    ["whatsapp", "WhatsApp", "#6fd08a", "WA"],
    ["x", "X", "#9aa1b0", "X"],
    ["pelu", "Pelu", "#e0653f", "PL"],
    ["email", "Email", "#ea6f57", "GM"],
    ["telegram", "Telegram", "#9aa1b0", "TG"],
    ["mastodon", "Mastodon", "#9aa1b0", "··"],
  ])("%s: %s, %s, %s", (platform, name, colour, code) => {
    expect(platformName(platform)).toBe(name);
    expect(platformColour(platform)).toBe(colour);
    expect(platformCode(platform)).toBe(code);
  });

  it("draws its own marks only for the services that have one", () => {
    expect(MARKED_PLATFORMS.has("instagram")).toBe(true);
    expect(MARKED_PLATFORMS.has("youtube")).toBe(true);
    expect(MARKED_PLATFORMS.has("pelu")).toBe(false);
    expect(MARKED_PLATFORMS.has("email")).toBe(false);
  });
});
