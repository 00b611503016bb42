// A platform's mark at a requested size: simple shapes of our own in the platform's colour for
// the services that have a mark, a lettered badge for every other platform.
import type { ReactNode } from "react";
import { MARKED_PLATFORMS, platformCode, platformColour, platformName } from "../rules/platforms";

const STROKE = { fill: "none", stroke: "currentColor", strokeWidth: 2.2, strokeLinecap: "round", strokeLinejoin: "round" } as const;

const MARKS: Record<string, ReactNode> = {
  slack: <path {...STROKE} d="M9 4v16M15 4v16M4 9h16M4 15h16" />,
  linkedin: (
    <>
      <rect {...STROKE} x="3.5" y="3.5" width="17" height="17" rx="3" />
      <path {...STROKE} d="M8.5 11v5.5M8.5 7.6v.1M12.5 16.5V11M12.5 13.2c0-1.4 1-2.2 2.2-2.2s1.8.8 1.8 2.2v3.3" />
    </>
  ),
  instagram: (
    <>
      <rect {...STROKE} x="3.5" y="3.5" width="17" height="17" rx="5.5" />
      <circle {...STROKE} cx="12" cy="12" r="3.6" />
    </>
  ),
  tinder: <path {...STROKE} d="M12 3.5c1 3.2 5.5 5.6 5.5 10a5.5 5.5 0 0 1-11 0c0-2.2 1.2-3.6 2.4-4.6.3 1.6 1.1 2.5 2.1 2.8-.4-2.6.3-5.6 1-8.2z" />,
  imessage: <path {...STROKE} d="M4 11c0-3.9 3.6-6.5 8-6.5s8 2.6 8 6.5-3.6 6.5-8 6.5c-.9 0-1.8-.1-2.6-.3L5.5 19.5l.9-3.3C4.9 14.9 4 13.1 4 11z" />,
  whatsapp: <path {...STROKE} d="M4.5 19.5l1.2-3.6A8 8 0 1 1 8.3 18.4z" />,
  x: <path {...STROKE} d="M5 5l14 14M19 5L5 19" />,
  facebook: (
    <>
      <circle {...STROKE} cx="12" cy="12" r="8.5" />
      <path {...STROKE} d="M13.5 20.5V11c0-1.5.7-2.5 2.3-2.5M10.5 13h5" />
    </>
  ),
  tiktok: <path {...STROKE} d="M13 4v11a3.5 3.5 0 1 1-3.5-3.5M13 4c.4 2.5 2.2 4.2 5 4.5" />,
  youtube: (
    <>
      <rect {...STROKE} x="2.5" y="5.5" width="19" height="13" rx="4" />
      <path d="M10 9l5 3-5 3z" fill="currentColor" />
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
