// The page's one way to the back end: `invoke` calls a named command, `listen` subscribes to a
// named event, and `listenersSet` tells the back end that the page listens: the events it emitted
// before (a launch's link, say) come in its answer, in order, and later ones as they happen. In
// the application window the calls go through the web view's message handler and events arrive
// as calls of window.__zometEvent; under the HTTP test shell (a loopback page opened with
// "#token=…") they go over HTTP with that token.

type Envelope = { ok: boolean; value?: unknown; error?: string };
type Listener = (payload: unknown) => void;
type HeldEvent = { name: string; payload: unknown };

interface WebKitHandler {
  postMessage(message: unknown): Promise<unknown>;
}
declare global {
  interface Window {
    webkit?: { messageHandlers?: { zomet?: WebKitHandler } };
    __zometEvent?: (name: string, payload: unknown) => void;
  }
}

const listeners = new Map<string, Set<Listener>>();

function deliver(name: string, payload: unknown): void {
  for (const listener of [...(listeners.get(name) ?? [])]) {
    try {
      listener(payload);
    } catch (error) {
      console.error(`listener of ${name} failed`, error);
    }
  }
}

function testShellToken(): string | null {
  if (location.protocol !== "http:") return null;
  if (location.hostname !== "127.0.0.1" && location.hostname !== "localhost") return null;
  const token = new URLSearchParams(location.hash.slice(1)).get("token");
  return token && token.length > 0 ? token : null;
}

interface Transport {
  send(cmd: string, args: Record<string, unknown>): Promise<Envelope>;
  // Starts the events; answers the ones the back end held until the page listened.
  listening(): Promise<HeldEvent[]>;
}

function webkitTransport(handler: WebKitHandler): Transport {
  window.__zometEvent = deliver;
  return {
    send: async (cmd, args) => (await handler.postMessage({ cmd, args })) as Envelope,
    listening: async () => {
      const envelope = (await handler.postMessage({ shell: "listening" })) as Envelope;
      return envelope.ok && Array.isArray(envelope.value) ? (envelope.value as HeldEvent[]) : [];
    },
  };
}

// Server-sent events read over fetch, so the token travels in a header as on every call; from
// event number `next` on, again from the first one not yet read after an interruption.
async function readEvents(token: string, next: number): Promise<void> {
  for (;;) {
    try {
      const response = await fetch(`/events?since=${next}`, { headers: { "X-Zomet-Token": token } });
      if (!response.ok || !response.body) throw new Error(`events: ${response.status}`);
      const reader = response.body.pipeThrough(new TextDecoderStream()).getReader();
      let buffer = "";
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        buffer += value;
        let end: number;
        while ((end = buffer.indexOf("\n\n")) >= 0) {
          const block = buffer.slice(0, end);
          buffer = buffer.slice(end + 2);
          let name = "message";
          const data: string[] = [];
          for (const line of block.split("\n")) {
            if (line.startsWith("event:")) name = line.slice(6).trim();
            else if (line.startsWith("data:")) data.push(line.slice(5).replace(/^ /, ""));
          }
          if (data.length > 0) {
            next++;
            deliver(name, JSON.parse(data.join("\n")));
          }
        }
      }
    } catch (error) {
      console.warn("event stream interrupted", error);
    }
    await new Promise((resolve) => setTimeout(resolve, 1000));
  }
}

function httpTransport(token: string): Transport {
  let reading = false;
  return {
    // The test shell answers the events no page was given yet and the number of the next one,
    // where the stream begins.
    listening: async () => {
      if (reading) return [];
      reading = true;
      const response = await fetch("/listening", { method: "POST", headers: { "X-Zomet-Token": token } });
      const { events, next } = (await response.json()) as { events: HeldEvent[]; next: number };
      void readEvents(token, next);
      return events;
    },
    send: async (cmd, args) => {
      const response = await fetch("/invoke", {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-Zomet-Token": token },
        body: JSON.stringify({ cmd, args }),
      });
      return (await response.json()) as Envelope;
    },
  };
}

let transport: Transport | null | undefined;

function currentTransport(): Transport | null {
  if (transport !== undefined) return transport;
  const handler = window.webkit?.messageHandlers?.zomet;
  const token = testShellToken();
  transport = handler ? webkitTransport(handler) : token ? httpTransport(token) : null;
  return transport;
}

// Calls a command with its camelCase arguments; resolves with its JSON value, rejects with the
// back end's error text unchanged.
export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const chosen = currentTransport();
  if (!chosen) throw "No back end is reachable from this page";
  const envelope = await chosen.send(cmd, args);
  if (!envelope.ok) throw envelope.error ?? "Unknown error";
  return envelope.value as T;
}

// The text of a failed call: the back end's error text as it came, or the message of an error
// thrown on the page.
export const errorText = (error: unknown): string =>
  typeof error === "string" ? error : error instanceof Error ? error.message : String(error);

// Subscribes to a named event; the returned function cancels the subscription.
export function listen<T = unknown>(name: string, listener: (payload: T) => void): () => void {
  currentTransport();
  let set = listeners.get(name);
  if (!set) listeners.set(name, (set = new Set()));
  const entry = listener as Listener;
  set.add(entry);
  return () => {
    set.delete(entry);
  };
}

// Tells the back end that the page's listeners are set (until then it holds its events) and
// resolves once the held ones have reached them.
export async function listenersSet(): Promise<void> {
  const chosen = currentTransport();
  if (!chosen) return;
  try {
    for (const held of await chosen.listening()) deliver(held.name, held.payload);
  } catch (error) {
    console.warn("events not started", error);
  }
}

// Opens a URL with its default application. Only the application window can (and only for
// mailto, tel, http and https; the shell refuses anything else).
export async function openUrl(url: string): Promise<void> {
  const handler = window.webkit?.messageHandlers?.zomet;
  if (!handler) throw "Opening links needs the application window";
  const envelope = (await handler.postMessage({ shell: "open_url", url })) as Envelope;
  if (!envelope.ok) throw envelope.error ?? "Unknown error";
}
