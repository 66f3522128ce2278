// The commit box: the message, the split commit button (commit, commit and push, commit and
// sync, amend), the count of files the commit takes and the AI suggestion of a message.
import { useEffect, useRef, useState } from "react";
import { messageText as m, messageTextPlural } from "../frame/i18n";
import { Button, cx } from "../frame/controls";
import { Icon } from "../frame/icons";
import { useAppState } from "../frame/store";
import { amendReason, commitButtonLabel, commitPushReason, commitReason, includedCount, mergeToConclude } from "../core/git/model";
import * as ops from "../core/git/ops";
import { useGitState } from "../core/git/sync";
import { askConfirm, PopupMenu } from "../core/git/widgets";
import { suggestCommitMessage, suggestionBlocker, useSuggesting } from "../core/git/suggest";

export function CommitBox({ root }: { root: string }) {
  const { status, branches, log, busy } = useGitState();
  const [message, setMessage] = useState("");
  const [suggestError, setSuggestError] = useState<string | null>(null);
  const suggesting = useSuggesting();
  const mergeShown = useRef<string | null>(null);
  const area = useRef<HTMLTextAreaElement>(null);
  useAppState((s) => s.engines.items);
  const ctx = { status, branches, log, busy, message };

  // A merge that only waits for its commit offers its prepared message, once per message.
  useEffect(() => {
    const msg = branches?.mergeMessage ?? "";
    if (!mergeToConclude(branches, status) || msg.trim() === "" || mergeShown.current === msg) return;
    mergeShown.current = msg;
    setMessage((cur) => (cur.trim() === "" ? msg : cur));
  }, [branches, status]);

  useEffect(() => {
    const el = area.current;
    if (!el) return;
    el.style.height = "auto";
    el.style.height = `${Math.min(el.scrollHeight, 240)}px`;
  }, [message]);

  const reason = commitReason(ctx);
  const doCommit = async (then: "push" | "sync" | null) => {
    const r = await ops.commit(root, message, then);
    if (r.committed) setMessage("");
  };
  const doAmend = async (allowPublished: boolean) => {
    const r = await ops.amend(root, message, allowPublished);
    if (r.status === "published")
      askConfirm({
        title: m("git.dialog.amend.title"),
        text: m("git.dialog.amend.text", { upstream: r.upstream }),
        confirm: m("git.dialog.amend.confirm"),
        onConfirm: () => void doAmend(true),
      });
    else if (r.status === "done") setMessage("");
  };
  const suggest = async () => {
    setSuggestError(null);
    const r = await suggestCommitMessage(root, "staged");
    if (r.ok) setMessage(r.message);
    else setSuggestError(r.reason);
  };
  const n = includedCount(status);
  const suggestReason = suggestionBlocker("staged");
  return (
    <div className="nv-git-commit">
      <textarea
        ref={area}
        className="nv-git-input nv-git-message"
        rows={3}
        aria-label={m("git.commit.box")}
        placeholder={m("git.commit.placeholder")}
        value={message}
        onChange={(e) => setMessage(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) {
            e.preventDefault();
            if (!reason) void doCommit(null);
          }
        }}
      />
      <div className="nv-git-commit-row">
        <Button variant="primary" size="sm" className="grow" reason={reason} onClick={() => void doCommit(null)}>
          <span className="truncate" data-free-text="">
            {commitButtonLabel(branches, status, log)}
          </span>
        </Button>
        <PopupMenu
          label={m("git.commit.more")}
          menuLabel={m("git.commit.more")}
          reason={busy ? m("git.reason.busy") : null}
          button={<Icon name="chevronDown" size={12} />}
          entries={() => [
            { label: m("git.commit.item.commit"), reason, onSelect: () => void doCommit(null) },
            { label: m("git.commit.item.push"), reason: commitPushReason(ctx, true), onSelect: () => void doCommit("push") },
            { label: m("git.commit.item.sync"), reason: commitPushReason(ctx, false), onSelect: () => void doCommit("sync") },
            { label: m("git.commit.item.amend"), reason: amendReason(ctx), separator: true, onSelect: () => void doAmend(false) },
          ]}
        />
      </div>
      <div className="nv-git-commit-foot">
        <span className="text-12 text-3">{n > 0 ? messageTextPlural("git.commit.included", n) : null}</span>
        <Button
          size="sm"
          icon="sparkle"
          reason={suggesting ? m("git.commit.suggesting") : suggestReason}
          title={m("git.commit.suggestTip")}
          onClick={() => void suggest()}
        >
          {suggesting ? m("git.commit.suggesting") : m("git.commit.suggest")}
        </Button>
      </div>
      {suggestError && (
        <div className={cx("text-12 text-danger-fg")} role="alert">
          {suggestError}
        </div>
      )}
    </div>
  );
}
