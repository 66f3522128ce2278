// The one layout controller of the page, shared by the bars, the workbench and the views.
import { createContext, useContext, useSyncExternalStore } from "react";
import { LayoutController, type LayoutSnapshot } from "./layout";
import { prefSet } from "./api";

export const pageLayout = new LayoutController((doc) => prefSet("layout", doc));

export const LayoutContext = createContext<LayoutController>(pageLayout);

export function useLayout(): LayoutController {
  return useContext(LayoutContext);
}

export function useLayoutSnapshot(): LayoutSnapshot {
  const c = useLayout();
  return useSyncExternalStore(
    (fn) => c.subscribe(fn),
    () => c.snapshot(),
  );
}
