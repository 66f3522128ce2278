import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./fonts.css";
import "virtual:norvane-utilities.css";
import "./base.css";
import { guiLog } from "./api";
import { tokens } from "./tokens";
import { AppRoot } from "./root";
import { preloadLazyViews, registerStartup } from "./slots";

const root = document.documentElement;
root.style.fontFamily = tokens.font.ui;
root.style.fontSize = "13px";
root.style.setProperty("--font-ui", tokens.font.ui);
root.style.setProperty("--font-mono", tokens.font.mono);

// Every view folder joins the frame through its own register.ts, before the root starts.
import.meta.glob("../*/register.ts", { eager: true });

// The other views' code comes in once the first view is on screen and its first answers
// have had their turn, so opening one later draws it at once.
registerStartup(() => {
  const timer = setTimeout(() => void preloadLazyViews(), 1500);
  return () => clearTimeout(timer);
});

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <AppRoot />
  </StrictMode>,
);

guiLog("página carregada");
