import { useEffect, useRef, useState } from "react";
import { invoke } from "../bridge";
import { readAccess, type Access } from "../rules/access";

// The system's access to its databases, asked when the component shows and again whenever the
// window gains focus (so coming back from the system's settings, or from copying a database into
// place, updates it). Null until the first answer; `answered` hears every answer.
export function useAccess(answered?: (access: Access) => void): Access | null {
  const [access, setAccess] = useState<Access | null>(null);
  const latest = useRef(answered);
  latest.current = answered;
  useEffect(() => {
    let live = true;
    const ask = () =>
      invoke("full_disk_access_status")
        .then(readAccess, () => readAccess(null))
        .then((next) => {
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
