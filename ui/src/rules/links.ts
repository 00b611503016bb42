// The link that opens a conversation in its own application. Every part taken from the document
// is URL-encoded, so an id cannot change the link's path, query or target; the shell's URL grant
// still decides what may open.
import { participantsOf, text, type Conversation, type ConversationsDocument } from "./document";

const enc = encodeURIComponent;

// The thread id of a LinkedIn conversation id: the text after a comma up to the end, without a
// final ")"; the whole id when it has no comma.
export function linkedinThreadId(conversationId: string): string {
  return /,([^)]+)\)?$/.exec(conversationId)?.[1] ?? conversationId;
}

// The schemes the window's shell opens with the default application; a link of any other scheme
// needs the platform's own application, which the shell does not start.
const SHELL_SCHEMES = new Set(["http:", "https:", "mailto:", "tel:"]);

export function shellOpens(link: string): boolean {
  try {
    return SHELL_SCHEMES.has(new URL(link).protocol);
  } catch {
    return false;
  }
}

export function conversationLink(c: Conversation, doc: ConversationsDocument): string | null {
  const id = c.conversationId;
  const p = text(participantsOf(c)[0]?.id);
  switch (c.platform) {
    case "slack": {
      const team = doc.platforms.slack?.meta?.teamId;
      return team
        ? `https://app.slack.com/client/${enc(team)}/${enc(id)}`
        : `slack://channel?id=${enc(id)}`;
    }
    case "imessage":
      return p ? `imessage://${enc(p)}` : null;
    case "whatsapp":
      return p?.startsWith("+") ? `https://wa.me/${enc(p.slice(1))}` : null;
    case "instagram":
      return p !== undefined ? `https://www.instagram.com/direct/t/${enc(id)}` : null;
    case "linkedin":
      return `https://www.linkedin.com/messaging/thread/${enc(linkedinThreadId(id))}/`;
    case "tinder":
      return `https://tinder.com/app/messages/${enc(id)}`;
    case "x":
      return `https://x.com/messages/${enc(id)}`;
    case "pelu":
      return `https://app.pelu.io/collections/${enc(id)}`;
    default:
      return null;
  }
}
