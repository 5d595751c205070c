import { StrictMode, useEffect } from "react";
import { createRoot } from "react-dom/client";
import { initLanguage } from "./i18n";
import { themeStore } from "./stores/themeStore";
import { Shell } from "./shell/Shell";
import { startPage } from "./pageState";
import "./styles/global.css";

// Start-up order: the page's state, language, theme, no native context menu, then the frame.
startPage();
initLanguage();
themeStore.init();
document.addEventListener("contextmenu", (e) => e.preventDefault());

declare global {
  interface Window {
    __PM_PAGE_UP__?: () => void;
  }
}

// Once the frame is committed, the document's start-up error panel stands down: errors from
// then on are logged, and a view that fails to draw shows its own notice.
function PageUp() {
  useEffect(() => window.__PM_PAGE_UP__?.(), []);
  return null;
}

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <Shell />
    <PageUp />
  </StrictMode>,
);
