// The editor area's diff tabs, for a window whose editor has no tab strip of its own: the
// tab strip of the open diffs and the active one's view.
import { messageText as m } from "../frame/i18n";
import { useAppState } from "../frame/store";
import { EmptyState, IconButton, cx } from "../frame/controls";
import { setSlice } from "../frame/store";
import { closeTab, tabKey, tabLabel, type TabDescriptor, type DiffTab as DiffDescriptor } from "../core/editorTabs";
import { DiffView, type DiffViewProps } from "../core/git";

/** The view of one diff tab, for any host of the editor's tabs. */
export function DiffTab({ tab }: { tab: TabDescriptor }) {
  const root = useAppState((s) => s.project.current?.path ?? "");
  if (tab.kind !== "diff") return null;
  const d = tab as DiffDescriptor;
  if (d.mode === "commit") return <DiffView root={root} path={d.path} mode="commit" hash={d.hash ?? ""} oldPath={d.oldPath} />;
  return <DiffView root={root} path={d.path} mode={d.mode as DiffViewProps["mode"]} />;
}

export function DiffTabs() {
  const tabs = (useAppState((s) => s.editor.tabs) as TabDescriptor[]).filter((t) => t.kind === "diff");
  const active = useAppState((s) => s.editor.active);
  const current = tabs.find((t) => tabKey(t) === active) ?? tabs[tabs.length - 1] ?? null;
  if (!current) return <EmptyState icon="git" text={m("git.diff.empty")} />;
  return (
    <div className="nv-diff-tabs">
      <div className="nv-diff-strip" role="tablist" aria-label={m("git.diff.tabs")}>
        {tabs.map((t) => {
          const key = tabKey(t);
          const label = tabLabel(t);
          return (
            <div key={key} className={cx("nv-diff-tab", t === current && "is-active")}>
              <button type="button" role="tab" aria-selected={t === current} title={t.path} onClick={() => setSlice("editor", { active: key })}>
                <span data-free-text="">{label}</span>
              </button>
              <IconButton icon="close" label={m("git.diff.close", { name: label })} onClick={() => closeTab(key)} />
            </div>
          );
        })}
      </div>
      <div className="nv-diff-tab-body">
        <DiffTab key={tabKey(current)} tab={current} />
      </div>
    </div>
  );
}
