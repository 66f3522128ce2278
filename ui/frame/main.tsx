import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./fonts.css";
import "virtual:norvane-utilities.css";
import "./base.css";
import { guiLog } from "./api";
import { tokens } from "./tokens";
import { AppRoot } from "./root";

const root = document.documentElement;
root.style.fontFamily = tokens.font.ui;
root.style.fontSize = "13px";
root.style.setProperty("--font-ui", tokens.font.ui);
root.style.setProperty("--font-mono", tokens.font.mono);

// Every view folder joins the frame through its own register.ts, before the root starts.
import.meta.glob("../*/register.ts", { eager: true });

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <AppRoot />
  </StrictMode>,
);

guiLog("página carregada");
