import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { initLanguage } from "./i18n";
import { themeStore } from "./stores/themeStore";
import { Shell } from "./shell/Shell";
import "./styles/global.css";

// Start-up order: language, theme, no native context menu, then the frame.
initLanguage();
themeStore.init();
document.addEventListener("contextmenu", (e) => e.preventDefault());

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <Shell />
  </StrictMode>,
);
