// The terminal panel: a strip of terminals, each an xterm.js emulator bound to one of the
// backend's pseudo-terminals. With a project the shells start in its folder, without one
// in the user's home folder. Other views ask for terminals through the store's
// `terminal.requests` (an engine's login or installation).
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { Terminal } from "@xterm/xterm";
import { FitAddon } from "@xterm/addon-fit";
import "@xterm/xterm/css/xterm.css";
import { messageText as m } from "../frame/i18n";
import { errorText, invoke, listen } from "../frame/api";
import { IconButton, cx } from "../frame/controls";
import { Icon } from "../frame/icons";
import { getState, setSlice, useAppState } from "../frame/store";
import { openScreen } from "../frame/navigation";
import { useLayout, useLayoutSnapshot } from "../frame/layoutContext";
import { checkEngines } from "../core/engines";
import { emptyStrip, withClosed, withDefaultShell, withExit, withNewShell, withRequest, withSelected, type Strip, type TermTab, type TerminalRequest } from "./terminalTabs";
import "./code.css";

const FONT = "Geist Mono, ui-monospace, SFMono-Regular, Menlo, Consolas, monospace";

interface Binding {
  id: number | null;
  exited: boolean;
  opened: boolean;
  gone: boolean;
  offs: (() => void)[];
}

function TerminalView({ tab, cwd, active, focusKey, onExit }: { tab: TermTab; cwd: string; active: boolean; focusKey: number; onExit: (code: number) => void }) {
  const host = useRef<HTMLDivElement>(null);
  const term = useRef<Terminal | null>(null);
  const fit = useRef<FitAddon | null>(null);
  const bind = useRef<Binding>({ id: null, exited: false, opened: false, gone: false, offs: [] });
  const [opened, setOpened] = useState(false);
  const exitRef = useRef(onExit);
  exitRef.current = onExit;

  const sendSize = () => {
    const b = bind.current;
    const t = term.current;
    if (!t || b.id === null || b.exited) return;
    const cols = Math.trunc(t.cols);
    const rows = Math.trunc(t.rows);
    if (cols > 0 && rows > 0) invoke("pty_resize", { id: b.id, cols, rows }).catch(() => {});
  };
  const refit = (): boolean => {
    const el = host.current;
    if (!el || el.clientWidth === 0 || el.clientHeight === 0) return false;
    try {
      fit.current?.fit();
    } catch {
      return false;
    }
    return true;
  };

  useEffect(() => {
    const b = bind.current;
    b.gone = false;
    const t = new Terminal({
      cursorBlink: true,
      fontSize: 13,
      fontFamily: FONT,
      scrollback: 5000,
      theme: { background: "#0f1013", foreground: "#cccccc" },
      // The rows the emulator draws are hidden from assistive technology; this mode keeps
      // a readable copy of the screen beside them, so a screen reader can follow a shell.
      screenReaderMode: true,
    });
    const f = new FitAddon();
    t.loadAddon(f);
    t.open(host.current!);
    term.current = t;
    fit.current = f;
    const offInput = t.onData((data) => {
      if (b.id !== null && !b.exited) invoke("pty_write", { id: b.id, data }).catch(() => {});
    });
    const offResize = t.onResize(() => sendSize());
    const ro = typeof ResizeObserver !== "undefined" ? new ResizeObserver(() => refit()) : null;
    ro?.observe(host.current!);

    const options: Record<string, unknown> = { cwd, envExtra: {}, cols: 80, rows: 24 };
    if (tab.cmd) options.cmd = tab.cmd;
    invoke<unknown>("pty_open", { options })
      .then((id) => {
        if (typeof id !== "number") throw String(id);
        if (b.gone) {
          invoke("pty_kill", { id }).catch(() => {});
          return;
        }
        b.id = id;
        const offData = listen(`pty://data/${id}`, (data) => t.write(typeof data === "string" ? data : String(data ?? "")));
        const offExit = listen(`pty://exit/${id}`, (payload) => {
          const code = Number((payload as { code?: unknown } | null)?.code ?? 0);
          b.exited = true;
          t.write(`\r\n${m("terminal.exited", { code })}\r\n`);
          exitRef.current(code);
        });
        if (b.gone) {
          offData();
          offExit();
          return;
        }
        b.offs = [offData, offExit];
        b.opened = true;
        setOpened(true);
      })
      .catch((err) => {
        if (!b.gone) t.write(`\r\n${m("terminal.openError", { message: errorText(err) })}\r\n`);
      });

    return () => {
      b.gone = true;
      for (const off of b.offs) off();
      b.offs = [];
      if (b.id !== null && !b.exited) invoke("pty_kill", { id: b.id }).catch(() => {});
      ro?.disconnect();
      offInput.dispose();
      offResize.dispose();
      t.dispose();
      term.current = null;
      fit.current = null;
    };
    // One emulator and one pseudo-terminal for the life of the view.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useLayoutEffect(() => {
    if (!opened || !active) return;
    if (refit()) sendSize();
    if (focusKey > 0) term.current?.focus();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [opened, active, focusKey]);

  return <div className="nv-term-view" data-terminal="" ref={host} hidden={!active} />;
}

function StripView({ cwd, homeCase }: { cwd: string; homeCase: boolean }) {
  const [strip, setStrip] = useState<Strip>(emptyStrip);
  const requests = useAppState((s) => s.terminal.requests) as TerminalRequest[];
  const layout = useLayout();
  const areaOpen = useLayoutSnapshot().visible.terminal;

  // The first shell: at once with a project, and without one only once the area is open.
  useEffect(() => {
    if (!homeCase || areaOpen) setStrip((s) => withDefaultShell(s));
  }, [homeCase, areaOpen]);

  useEffect(() => {
    if (requests.length === 0) return;
    setStrip((s) => requests.reduce(withRequest, s));
    const ids = new Set(requests.map((r) => r.id));
    setSlice("terminal", (t) => ({ requests: (t.requests as TerminalRequest[]).filter((r) => !ids.has(r.id)) }));
    // A requested terminal is there to be seen.
    if (getState().screen !== "project") openScreen("project");
    layout.reveal("terminal");
  }, [requests, layout]);

  const exited = (tab: TermTab, code: number) => {
    if (tab.login) void checkEngines();
    setStrip((s) => withExit(s, tab.id, code));
  };

  const active = strip.tabs.find((t) => t.id === strip.activeId) ?? null;
  return (
    <div className="nv-term">
      <div className="nv-term-tabs">
        <div role="tablist" aria-label={m("terminal.tabs")} className="nv-term-tablist">
          {strip.tabs.map((t) => {
            const failed = t.exitCode !== undefined;
            const failedLabel = failed ? m("terminal.login.failedTab", { title: t.title, engine: t.engine, code: t.exitCode }) : undefined;
            return (
              <div key={t.id} className={cx("nv-term-tab", t.id === strip.activeId && "is-active", failed && "is-failed")}>
                <button
                  type="button"
                  role="tab"
                  aria-selected={t.id === strip.activeId}
                  aria-label={failedLabel}
                  title={failedLabel ?? t.title}
                  onClick={() => setStrip((s) => withSelected(s, t.id))}
                >
                  {failed && <Icon name="warning" size={12} />}
                  <span className="truncate" data-free-text="">
                    {t.title}
                  </span>
                  {failed && <span className="nv-term-failed">{m("terminal.login.failedMark")}</span>}
                </button>
                <button type="button" className="nv-term-close" aria-label={m("terminal.close", { title: t.title })} title={m("terminal.close", { title: t.title })} onClick={() => setStrip((s) => withClosed(s, t.id))}>
                  ×
                </button>
              </div>
            );
          })}
        </div>
        <IconButton icon="plus" label={m("terminal.new")} onClick={() => setStrip((s) => withNewShell(s))} />
      </div>
      {active?.login && active.engine && (
        <div className={cx("nv-term-login", active.exitCode !== undefined && "is-failed")} role="status">
          {active.exitCode !== undefined ? m("terminal.login.failed", { engine: active.engine, code: active.exitCode }) : m("terminal.login.running", { engine: active.engine })}
        </div>
      )}
      <div className="nv-term-views">
        {strip.tabs.map((t) => (
          <TerminalView key={t.id} tab={t} cwd={cwd} active={t.id === strip.activeId} focusKey={strip.focusKey} onExit={(code) => exited(t, code)} />
        ))}
      </div>
    </div>
  );
}

function HomeStrip() {
  const [home, setHome] = useState<{ dir: string } | { error: string } | null>(null);
  useEffect(() => {
    let live = true;
    invoke<unknown>("pty_home_dir").then(
      (dir) => live && setHome(typeof dir === "string" && dir !== "" ? { dir } : { error: m("terminal.home.unresolved") }),
      (err) => live && setHome({ error: errorText(err) }),
    );
    return () => {
      live = false;
    };
  }, []);
  const failed = home !== null && "error" in home;
  const pending = useAppState((s) => s.terminal.requests.length);
  // Without a folder to open terminals in, what other views asked for is dropped.
  useEffect(() => {
    if (failed && pending > 0) setSlice("terminal", { requests: [] });
  }, [failed, pending]);
  if (home === null) return null;
  if ("error" in home)
    return (
      <div className="nv-term-error" role="alert">
        {m("terminal.openError", { message: home.error })}
      </div>
    );
  return <StripView cwd={home.dir} homeCase />;
}

export function TerminalPanel() {
  const project = useAppState((s) => s.project.current?.path ?? null);
  // A change of project replaces the strip; the old terminals end as their views go.
  if (project) return <StripView key={project} cwd={project} homeCase={false} />;
  return <HomeStrip />;
}
