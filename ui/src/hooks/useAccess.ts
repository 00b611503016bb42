import { useEffect, useRef, useState } from "react";
import { invoke } from "../bridge";
import { readAccess, UNKNOWN_ACCESS, type Access } from "../rules/access";

// The last answer any component had, which a component that shows later starts from while it
// asks again.
let lastAnswer: Access | null = null;

// The system's access to its databases, asked when the component shows and again whenever the
// window gains focus (so coming back from the system's settings, or from copying a database into
// place, updates it). Null until the first answer of the page, UNKNOWN_ACCESS after a call that
// failed; `answered` hears every answer of this component's own calls.
export function useAccess(answered?: (access: Access) => void): Access | null {
  const [access, setAccess] = useState<Access | null>(lastAnswer);
  const latest = useRef(answered);
  latest.current = answered;
  useEffect(() => {
    let live = true;
    const ask = () =>
      invoke("full_disk_access_status")
        .then(readAccess, () => UNKNOWN_ACCESS)
        .then((next) => {
          lastAnswer = next;
          if (!live) return;
          setAccess(next);
          latest.current?.(next);
        });
    ask();
    window.addEventListener("focus", ask);
    return () => {
      live = false;
      window.removeEventListener("focus", ask);
    };
  }, []);
  return access;
}
