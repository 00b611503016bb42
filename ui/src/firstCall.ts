// The page's first call, made as soon as the bundle runs: main.tsx imports this module before
// React and the views, so the newest conversations are asked for while the rest of the page is
// still being evaluated and rendered. App shows them until the whole document replaces them.
import { invoke } from "./bridge";

export const newestConversations: Promise<unknown> = invoke("load_newest_conversations");
// A failure shows nothing of its own: the whole document's load that follows reports its error.
newestConversations.catch(() => {});
