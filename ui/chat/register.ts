// The conversation panel and the session model join the frame.
import { registerStartup, registerView } from "../frame/slots";
import { ChatPanel } from "./ChatPanel";
import { installConversationPalette } from "./palette";
import { installSessionModel, resetForProject } from "./session";
import { registerProjectReset } from "../frame/project";
import { checkEngines, installEngines } from "../core/engines";
import { prefGet } from "../frame/api";
import { setSlice } from "../frame/store";

registerView("planejamento", ChatPanel);
registerStartup(() => {
  const offSession = installSessionModel();
  const offProject = registerProjectReset(resetForProject);
  const offEngines = installEngines();
  const offPalette = installConversationPalette();
  void prefGet("ui.hideToolCommands", true, (v): v is boolean => typeof v === "boolean").then((v) => setSlice("ui", { hideToolCommands: v }));
  void checkEngines();
  return () => {
    offSession();
    offProject();
    offEngines();
    offPalette();
  };
});
