// A platform's mark at a requested size: simple shapes of our own in the platform's colour for
// the services that have a mark, a lettered badge for every other platform.
import type { ReactNode } from "react";
import { MARKED_PLATFORMS, platformCode, platformColour, platformName } from "../rules/platforms";

const STROKE = { fill: "none", stroke: "currentColor", strokeWidth: 2.2, strokeLinecap: "round", strokeLinejoin: "round" } as const;

const MARKS: Record<string, ReactNode> = {
  slack: <path {...STROKE} d="M9 4v16M15 4v16M4 9h16M4 15h16" />,
  // A profile card: a head and two lines.
  linkedin: (
    <>
      <rect {...STROKE} x="3.5" y="5" width="17" height="14" rx="2.5" />
      <circle {...STROKE} cx="9" cy="11" r="2" />
      <path {...STROKE} d="M14 10h3.5M14 14h3.5M6.5 16h5" />
    </>
  ),
  // A print of a snapshot: a frame with its picture above a wide margin.
  instagram: (
    <>
      <rect {...STROKE} x="4.5" y="3.5" width="15" height="17" rx="2" />
      <path {...STROKE} d="M7.5 6.5h9v8h-9z" />
    </>
  ),
  tinder: <path {...STROKE} d="M12 19.5s-7.5-4.4-7.5-9.6A4.1 4.1 0 0 1 12 7.6a4.1 4.1 0 0 1 7.5 2.3c0 5.2-7.5 9.6-7.5 9.6z" />,
  imessage: <path {...STROKE} d="M4 11c0-3.9 3.6-6.5 8-6.5s8 2.6 8 6.5-3.6 6.5-8 6.5c-.9 0-1.8-.1-2.6-.3L5.5 19.5l.9-3.3C4.9 14.9 4 13.1 4 11z" />,
  whatsapp: <path {...STROKE} d="M4.5 19.5l1.2-3.6A8 8 0 1 1 8.3 18.4z" />,
  x: <path {...STROKE} d="M5 5l14 14M19 5L5 19" />,
  facebook: (
    <>
      <circle {...STROKE} cx="12" cy="12" r="8.5" />
      <path {...STROKE} d="M9 10v.1M15 10v.1M8.5 14c1.8 2 5.2 2 7 0" />
    </>
  ),
  tiktok: <path {...STROKE} d="M10 17.5V6l8-2v11M10 17.5a2.5 2.5 0 1 1-5 0 2.5 2.5 0 0 1 5 0zM18 15a2.5 2.5 0 1 1-5 0 2.5 2.5 0 0 1 5 0z" />,
  youtube: (
    <>
      <circle {...STROKE} cx="12" cy="12" r="8.5" />
      <path d="M10.2 8.6l5 3.4-5 3.4z" fill="currentColor" />
    </>
  ),
};

export function PlatformGlyph({ platform, size = 18, colour = "#2a2a2a" }: { platform: string; size?: number; colour?: string }) {
  const label = platformName(platform);
  if (MARKED_PLATFORMS.has(platform)) {
    return (
      <svg className="platform-glyph" width={size} height={size} viewBox="0 0 24 24" role="img"
           aria-label={label} style={{ color: platformColour(platform) }}>
        {MARKS[platform]}
      </svg>
    );
  }
  return (
    <span className="platform-badge" role="img" aria-label={label}
          style={{ width: size, height: size, borderRadius: 0.28 * size, background: colour, fontSize: 0.42 * size }}>
      {platformCode(platform)}
    </span>
  );
}
