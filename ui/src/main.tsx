import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./index.css";
import { App } from "./App";

const root = document.getElementById("root");
if (!root) {
  throw new Error('Root element not found. Please ensure there is an element with id="root" in index.html');
}
createRoot(root).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
