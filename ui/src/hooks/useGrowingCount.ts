import { useEffect, useState } from "react";

// The nearest ancestor that scrolls, or null for the page itself.
function scrollParent(element: Element): Element | null {
  for (let e = element.parentElement; e; e = e.parentElement) {
    const overflow = getComputedStyle(e).overflowY;
    if (overflow === "auto" || overflow === "scroll") return e;
  }
  return null;
}

// How many items of a long list to draw: `step` at first, `step` more whenever the element
// given the returned ref callback (placed after the drawn items) comes within `margin` pixels of the
// visible part of its scroll container. A list of thousands thus draws its first screen at once
// and the rest as the user scrolls towards it.
export function useGrowingCount(step: number, margin = 1500) {
  const [count, setCount] = useState(step);
  const [element, sentinel] = useState<HTMLDivElement | null>(null);
  useEffect(() => {
    if (!element) return;
    // A fresh observer reports at once whether the sentinel is still near after each growth.
    const observer = new IntersectionObserver(
      (entries) => {
        if (entries.some((e) => e.isIntersecting)) setCount((c) => c + step);
      },
      { root: scrollParent(element), rootMargin: `${margin}px 0px` },
    );
    observer.observe(element);
    return () => observer.disconnect();
  }, [element, count, step, margin]);
  return { count, sentinel };
}
