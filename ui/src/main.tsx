// First, so that the page's first call goes out before the rest of the bundle is evaluated.
import { newestConversations } from "./firstCall";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./App";
import styles from "./styles.css?inline";

// The styles travel inside the script bundle.
const style = document.createElement("style");
style.textContent = styles;
document.head.appendChild(style);

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App newestConversations={newestConversations} />
  </StrictMode>,
);
