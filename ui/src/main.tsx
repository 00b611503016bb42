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
    <App />
  </StrictMode>,
);
