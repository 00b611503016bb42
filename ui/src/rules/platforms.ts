// How a platform is named, coloured and marked wherever the interface shows one.

const DISPLAY_NAMES: Record<string, string> = {
  slack: "Slack",
  imessage: "iMessage",
  pelu: "Pelu",
  linkedin: "LinkedIn",
  instagram: "Instagram",
  tinder: "Tinder",
  whatsapp: "WhatsApp",
  x: "X",
};

const COLOURS: Record<string, string> = {
  slack: "#b08fd0",
  imessage: "#6fd08a",
  pelu: "#e0653f",
  linkedin: "#7ab0e0",
  instagram: "#d62976",
  tinder: "#fe4f6f",
  whatsapp: "#6fd08a",
  x: "#9aa1b0",
  email: "#ea6f57",
};
const DEFAULT_COLOUR = "#9aa1b0";

const CODES: Record<string, string> = {
  slack: "SL",
  linkedin: "LI",
  instagram: "IG",
  tinder: "TN",
  imessage: "iM",
  whatsapp: "WA",
  x: "X",
  facebook: "FB",
  tiktok: "TK",
  youtube: "YT",
  pelu: "PL",
  telegram: "TG",
  signal: "SG",
  discord: "DC",
  email: "GM",
};

// The platforms drawn with a mark of their own; every other one gets a lettered badge.
export const MARKED_PLATFORMS: ReadonlySet<string> = new Set([
  "slack", "linkedin", "instagram", "tinder", "imessage", "whatsapp", "x", "facebook", "tiktok", "youtube",
]);

// The name shown for a platform: a known one as its service spells it, any other with its first
// letter upper-cased ("email" shows as "Email").
export function platformName(platform: string): string {
  return DISPLAY_NAMES[platform] ?? platform.charAt(0).toUpperCase() + platform.slice(1);
}

export function platformColour(platform: string): string {
  return COLOURS[platform] ?? DEFAULT_COLOUR;
}

// The two-letter code on a platform's badge; "··" for a platform without one.
export function platformCode(platform: string): string {
  return CODES[platform] ?? "··";
}
