// The banners under the top bar: the core's state and the queue of the views' own banners.
import { type ReactNode } from "react";
import { messageText, messageTextPlural } from "./i18n";
import { Icon } from "./icons";
import { setSlice, useAppState } from "./store";
import { Slot } from "./workbench";

function CoreBanner() {
  const down = useAppState((s) => s.core.down);
  if (!down) return null;
  return (
    <div className="nv-banner nv-banner-warning" role="alert">
      <Icon name="warning" size={16} />
      <strong>{messageText("core.down.title", { code: down.code ?? "—" })}</strong>
      <span>{messageText(down.restarting ? "core.down.restarting" : "core.down.failed")}</span>
    </div>
  );
}

export function BannerQueue() {
  const down = useAppState((s) => s.core.down);
  // The Trello notices wait for their turn while the project has a failed automatic move
  // or the automation lacks the permission to write.
  const trelloPending = useAppState((s) => {
    const project = s.project.current?.path;
    const a = s.trelloAutomation;
    return !!project && (a.writePermissionRequired || (a.warnings as { project?: string }[]).some((w) => w.project === project));
  });
  const update = useAppState((s) => s.update.check) as { available?: boolean } | null;
  const updateError = useAppState((s) => s.update.error);
  const applies: ReactNode[] = [];
  if (down) applies.push(<CoreBanner key="core" />);
  if (trelloPending) applies.push(<Slot key="trello" name="banner.trello" fallback={null} />);
  if (update?.available || updateError) applies.push(<Slot key="update" name="banner.update" fallback={null} />);
  if (applies.length === 0) return null;
  const more = applies.length - 1;
  return (
    <div className="nv-banners">
      <div className="grow min-w-0">{applies[0]}</div>
      {more > 0 && (
        <button
          type="button"
          className="nv-more-pill"
          title={messageText("banners.moreTitle")}
          onClick={() => setSlice("notificationCenter", { open: true })}
        >
          {messageTextPlural("banners.more", more, { count: more })}
        </button>
      )}
    </div>
  );
}
