import { useEffect, useState } from "react";
import { invoke } from "../bridge";
import type { ConversationsDocument } from "../rules/document";

// How many conversations the whole store holds, asked again for every document the page gets
// (a document is built for a store state); null until answered, and after a call that failed.
export function useConversationTotal(doc: ConversationsDocument): number | null {
  const [total, setTotal] = useState<number | null>(null);
  useEffect(() => {
    let live = true;
    invoke("count_conversations")
      .then(
        (n) => (typeof n === "number" && Number.isFinite(n) ? n : null),
        () => null,
      )
      .then((n) => live && setTotal(n));
    return () => {
      live = false;
    };
  }, [doc]);
  return total;
}
