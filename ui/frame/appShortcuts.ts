// The window's keyboard shortcuts, acted on wherever the focus is.
import { useEffect } from "react";
import { type Panel } from "./layout";
import { useLayout } from "./layoutContext";
import { openMode, openScreen, selectSidebarTab } from "./navigation";
import { getState, setSlice } from "./store";
import { shortcutAction } from "./shortcuts";

export function useShortcuts(paletteOpen: boolean, setPalette: (v: boolean) => void) {
  const layout = useLayout();
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const s = getState();
      const target = e.target as Element | null;
      const action = shortcutAction(e, {
        hasProject: !!s.project.current,
        screen: s.screen,
        focusMode: !!layout.snapshot().focus,
        inTerminal: !!target?.closest?.(".xterm, [data-terminal]"),
        overlayOpen: paletteOpen || !!document.querySelector("[data-dialog-open], .nv-popup"),
        editorSearchOpen: !!document.querySelector(".cm-search"),
      });
      if (!action) return;
      e.preventDefault();
      switch (action.kind) {
        case "palette":
          setPalette(true);
          break;
        case "search":
          openScreen("project");
          selectSidebarTab("search");
          setSlice("ui", { searchFocus: true });
          if (!layout.snapshot().visible.sidebar) layout.show("sidebar");
          break;
        case "mode":
          openMode(action.mode);
          break;
        case "toggle":
          if (getState().screen !== "project") {
            openScreen("project");
            layout.show(action.panel);
          } else layout.toggle(action.panel);
          break;
        case "focus": {
          const panel = (document.activeElement?.closest?.("[data-panel-id]")?.getAttribute("data-panel-id") ?? null) as Panel | null;
          layout.toggleFocus(panel, document.activeElement);
          break;
        }
        case "escapeFocus": {
          const back = layout.exitFocus();
          (back as HTMLElement | null)?.focus?.();
          break;
        }
        case "escapeScreen":
          openScreen("project");
          break;
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [layout, paletteOpen, setPalette]);
}
