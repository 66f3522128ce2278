// Once per window, before any view sends a request: hear the core and record the history.
import { subscribeCore } from "./bridge";
import { installHistoryRecorder } from "./history";

export function startCoreBridge(): () => void {
  const unsubscribe = subscribeCore();
  const uninstall = installHistoryRecorder();
  return () => {
    unsubscribe();
    uninstall();
  };
}
